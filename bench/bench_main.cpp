// qz-bench: the tool's window side by side with libmodbus and mbpoll against
// the same module simulator, on an instant pty and on a line paced as a real
// one. Prints one Markdown report (stdout, and --out FILE); each section is a
// file of its own that returns its Markdown and its goals.
//
//   qz-bench [--quick] [--only roundtrip,cadence,cpu,paced,startup,cli,station,network,monitor,gateway] [--with-extras] [--out FILE]
#include "bench/Peers.h"
#include "bench/Section.h"
#include "tests/support/ChildProcess.h"

#include <modbus.h>

#include <QApplication>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace qz::bench;

struct Part {
    const char* name;
    Section (*run)(const Options&);
};

// One table serves two uses: the names are what --only is checked against, and the order is the
// order of the report. `--only cpu,roundtrip` therefore still runs roundtrip first.
constexpr Part kParts[] = {
    {"roundtrip", RoundTripSection}, {"cadence", CadenceSection}, {"cpu", WindowCpuSection},
    {"paced", PacedSection},         {"startup", StartupSection}, {"cli", CliSection},
    {"station", StationSection},     {"network", NetworkSection},
    {"monitor", MonitorSection},      {"gateway", GatewaySection},
};

// Keeps the text for the --out file and prints it at once. The flush lets a reader of a pipe see
// each section as it ends, and leaves the finished ones on stdout if a later one dies.
void Emit(std::string& report, const std::string& text)
{
    report += text;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[])
{
    // The window is real but needs no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt picks its platform plugin while the application object is constructed, so the variable
    // has to be set before this line. A platform already named in the environment is kept.
    QApplication app(argc, argv);

    Options options;
    std::string out;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--with-extras") {
            options.withExtras = true;
        } else if (arg == "--out" && i + 1 < argc) {
            // The test for a following argument makes a trailing `--out` or `--only` without its
            // value fall through to the usage text.
            out = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            // An empty item, as in `cpu,,paced`, is inserted too and then refused below as an
            // unknown section. An empty list inserts nothing, which means every section runs.
            for (std::string item; std::getline(list, item, ',');)
                only.insert(item);
        } else {
            std::fprintf(stderr,
                         "usage: qz-bench [--quick] [--only roundtrip,cadence,cpu,paced,startup,cli,station,network,monitor,gateway] "
                         "[--with-extras] [--out FILE]\n");
            return 2;
        }
    }
    // Names are checked before anything is measured, so a typing error costs no long run.
    for (const std::string& name : only) {
        bool known = false;
        for (const Part& part : kParts)
            known = known || name == part.name;
        if (!known) {
            std::fprintf(stderr, "qz-bench: no section %s\n", name.c_str());
            return 2;
        }
    }

    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
    const std::string mbpoll = qz::test::FindInPath("mbpoll");
    std::string report;
    Emit(report, "# Benchmark results\n\n| | |\n|---|---|\n");
    std::string sections;
    // Builds the text from the set, which is sorted and free of duplicates: `--only cpu,cli` is
    // reported as `--only cli,cpu`. The opening backtick comes with the first name, the closing
    // one is added where the row is printed.
    for (const std::string& name : only)
        sections += (sections.empty() ? ", `--only " : ",") + name;
    Emit(report, Printf("| date | %s |\n| run | %s%s%s |\n", date,
                        options.quick ? "`bench/run --quick` (smaller counts)" : "`bench/run` (full counts)",
                        sections.empty() ? "" : (sections + "`").c_str(),
                        options.withExtras ? ", `--with-extras`" : ""));
    Emit(report, Printf("| machine | %u cores, %s |\n", std::thread::hardware_concurrency(), CpuModel().c_str()));
    Emit(report, Printf("| load average at start (1, 5, 15 min) | %s |\n", LoadAverage().c_str()));
    Emit(report, Printf("| build | Release, g++ %d.%d, Qt %s, libmodbus %s, %s |\n", __GNUC__, __GNUC_MINOR__,
                        qVersion(), LIBMODBUS_VERSION_STRING,
                        mbpoll.empty() ? "no mbpoll" : FirstLineOf(mbpoll, {"-V"}).c_str()));
    Emit(report, "\nFigures are medians (p50) and 99th percentiles (p99, nearest rank) over the stated number of "
                 "samples n. The machine is shared: absolute times move from run to run, the ratios less so.\n");

    std::vector<Goal> goals;
    for (const Part& part : kParts) {
        if (!only.empty() && !only.count(part.name))
            continue;
        const Section section = part.run(options);
        Emit(report, section.markdown);
        goals.insert(goals.end(), section.goals.begin(), section.goals.end());
    }

    Emit(report, "\n## Goals\n\n| Goal | Figure | |\n|---|---|---|\n");
    for (const Goal& goal : goals)
        Emit(report, Printf("| %s | %s | %s |\n", goal.what.c_str(), goal.figure.c_str(), Met(goal.met)));
    // Turns true at the first missed goal that has a reason, so the heading is printed once, or
    // not at all when there is nothing to list. A missed goal without a reason shows in the table
    // only.
    bool missed = false;
    for (const Goal& goal : goals) {
        if (goal.met || goal.why.empty())
            continue;
        if (!missed)
            Emit(report, "\nWhat stands between us and the goals missed in this run:\n\n");
        missed = true;
        Emit(report, Printf("- %s: %s\n", goal.what.c_str(), goal.why.c_str()));
    }
    Emit(report, Printf("\nLoad average at the end: %s.\n", LoadAverage().c_str()));

    if (!out.empty()) {
        std::ofstream file(out, std::ios::trunc);
        file << report;
        if (!file)
            std::fprintf(stderr, "qz-bench: cannot write %s\n", out.c_str());
    }
    // Missed goals do not change the exit status; a status of 2 is kept for arguments that main()
    // refuses.
    return 0;
}
