// What a line's port opens, for telling two spellings of one port apart,
// and the bounded lookup under it.
#include "line/Resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <unistd.h>

namespace qz::line {
namespace {

using namespace std::chrono_literals;

bool Shares(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    return std::any_of(a.begin(), a.end(), [&](const std::string& k) { return std::count(b.begin(), b.end(), k) > 0; });
}

TEST(OpenedKeys, TwoSpellingsOfOnePortShareAKeyAndOthersDoNot)
{
    char folder[] = "/tmp/qz-keys-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/ttyCabinet";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    const auto keys = [](const std::string& port) { return OpenedKeys(port, Clock::now() + 3s); };
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {link, "/dev/null", true},
        {"/dev/null", "/dev/zero", false},
        {"tcp://127.0.0.1:1502", "tcp://localhost:1502", true},
        {"tcp://127.0.0.1:1502", "tcp://127.0.0.1:1503", false},
        {"tcp://127.0.0.1:1502", "rtu+tcp://127.0.0.1:1502", false},  // a framing of its own
    };
    for (const Case& c : cases)
        EXPECT_EQ(Shares(keys(c.a), keys(c.b)), c.same) << c.a << " / " << c.b;
    std::filesystem::remove_all(folder);
}

TEST(ResolveHost, ANumericAddressNeedsNoLookupAndAFailureIsSaid)
{
    // A deadline already past: a numeric address is no lookup, so it still resolves.
    const Resolved numeric = ResolveHost("127.0.0.1", 502, Clock::now() - 1s);
    ASSERT_TRUE(numeric.found);
    EXPECT_EQ(numeric.found->ai_socktype, SOCK_STREAM);
    const Resolved late = ResolveHost("plc.qz7731r.test", 502, Clock::now() - 1s);
    EXPECT_FALSE(late.found);
    EXPECT_TRUE(late.timedOut);
    EXPECT_EQ(ResolveFailureText("plc.qz7731r.test", late, 1000ms),
              "解析主机名 plc.qz7731r.test 超时（名称服务器在 1000 毫秒内无应答）");
}

}  // namespace
}  // namespace qz::line
