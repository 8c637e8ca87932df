// qz7731r-monitor: watches the modules of one cabinet's lines and serves
// their readings to Prometheus and an MQTT broker.
#include "tools/monitor/Service.h"

int main(int argc, char** argv)
{
    return qz::monitor::Service(std::vector<std::string>(argv, argv + argc)).Run();
}
