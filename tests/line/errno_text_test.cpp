// A connection's errors in the operator's words, from the one errno text:
// the network's own where a connection fails, the general ones elsewhere,
// never the system's English.
#include "line/ErrnoText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <netdb.h>

namespace {

using qz::line::ErrnoContext;
using qz::line::ErrorText;

// Only ASCII letters count. Digits, spaces and the bytes of UTF-8 Chinese pass, so "系统错误 111" is
// not Latin, while one English word anywhere in a text is.
bool Latin(const std::string& text)
{
    return text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") != std::string::npos;
}

TEST(ErrnoText, ANetworkErrorInTheConnectionsWords)
{
    // Each error is asked for in both contexts. ECONNREFUSED, 111 on Linux, has words of its own
    // for a network and falls back to its number for a device; EPIPE and EMFILE read the same in
    // both.
    const struct {
        int error;
        const char* network;
        const char* device;
    } cases[] = {
        {ECONNREFUSED, "连接被拒绝（该端口没有程序监听）", "系统错误 111"},
        {ETIMEDOUT, "连接超时", "操作超时"},
        {EHOSTUNREACH, "主机不可达", "系统错误 113"},
        {ENETUNREACH, "网络不可达", "系统错误 101"},
        {ECONNRESET, "服务器重置了连接", "连接已断开"},
        {EPIPE, "连接已断开", "连接已断开"},
        {EADDRNOTAVAIL, "地址不可用", "系统错误 99"},
        {ECONNABORTED, "连接被中止", "系统错误 103"},
        {EINTR, "已中断", "操作被信号中断"},
        {EMFILE, "打开的文件过多", "打开的文件过多"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(ErrorText(c.error, false, ErrnoContext::Network), c.network);
        EXPECT_EQ(ErrorText(c.error, false, ErrnoContext::Device), c.device);
    }
    // Runs from 1 to 133, Linux's highest errno, including values that name no error, such as 41:
    // each must still give a text without English.
    for (int error = 1; error < 134; ++error) {
        const std::string text = ErrorText(error, false, ErrnoContext::Network);
        EXPECT_FALSE(text.empty() || Latin(text)) << error << ": " << text;
    }
    // With true as the second argument the English wording is expected inside the text.
    EXPECT_NE(ErrorText(ECONNREFUSED, true, ErrnoContext::Network).find("Connection refused"), std::string::npos);
}

TEST(ErrnoText, AFileThatIsOnlyReadIsToldAsSuch)
{
    // ENOENT splits the two contexts: a file to read is itself missing, while for one to write,
    // which can be created, its folder is.
    const struct {
        int error;
        const char* read;     // a configuration, a password file
        const char* written;  // a report, comm.set
    } cases[] = {
        {ENOENT, "文件不存在", "文件夹不存在"},
        {EACCES, "没有读取权限", "没有读写权限"},
        {EPERM, "没有读取权限", "没有读写权限"},
        {EISDIR, "这是一个文件夹，不是文件", "这是一个文件夹，不是文件"},
        {EIO, "读写出错，存储设备可能已被拔出", "读写出错，存储设备可能已被拔出"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(ErrorText(c.error, false, ErrnoContext::ReadFile), c.read);
        EXPECT_EQ(ErrorText(c.error, false, ErrnoContext::File), c.written);
    }
    for (int error = 1; error < 134; ++error) {
        const std::string text = ErrorText(error, false, ErrnoContext::ReadFile);
        EXPECT_FALSE(text.empty() || Latin(text)) << error << ": " << text;
    }
}

TEST(ErrnoText, AFailedLookupInChinese)
{
    EXPECT_EQ(qz::line::NameLookupText(EAI_NONAME), "主机名无法解析");
    EXPECT_EQ(qz::line::NameLookupText(EAI_AGAIN), "主机名暂时无法解析（名称服务器无应答）");
    EXPECT_EQ(qz::line::NameLookupText(EAI_FAIL), "名称服务器出错");
    EXPECT_EQ(qz::line::NameLookupText(EAI_FAMILY), "主机没有可用的地址");
    // -1000 is no resolver code. rfind from position 0 tests the beginning only, so more may
    // follow the common words if it holds no letter.
    for (const int code : {EAI_BADFLAGS, EAI_MEMORY, EAI_SERVICE, EAI_SOCKTYPE, EAI_SYSTEM, -1000}) {
        const std::string text = qz::line::NameLookupText(code);
        EXPECT_EQ(text.rfind("主机名无法解析", 0), 0u) << code << ": " << text;
        EXPECT_FALSE(Latin(text)) << text;
    }
}

}  // namespace
