/*
 * Turns an errno or a getaddrinfo code into a Chinese sentence through switch tables. ErrorText
 * asks the table of the given context first, then a general one that words many codes differently
 * for a file and a device, and falls back to the bare number, so its answer is never empty.
 * NameLookupText has its own table because EAI_ codes are numbered apart from errno values;
 * passing one to the other function gives a wrong sentence. No state is kept, and the error comes
 * in as an argument, not from errno.
 */
#include "line/ErrnoText.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>

namespace qz::line {

namespace {

// What a connection's errno means to the operator; none where the general
// text fits.
const char* NetworkText(int error)
{
    // Null is no failure here: it sends ErrorText on to the general table. A code listed in both
    // reads as this one says, so ETIMEDOUT is "连接超时" for a connection and "操作超时" elsewhere.
    switch (error) {
    case ECONNREFUSED: return "连接被拒绝（该端口没有程序监听）";
    case ETIMEDOUT: return "连接超时";
    case EHOSTUNREACH: return "主机不可达";
    case ENETUNREACH: return "网络不可达";
    case ECONNRESET: return "服务器重置了连接";
    case EPIPE: return "连接已断开";
    case EADDRNOTAVAIL: return "地址不可用";
    case ECONNABORTED: return "连接被中止";
    case EINTR: return "已中断";
    default: return nullptr;
    }
}

// What a read file's errno means where it differs from a written one's.
const char* ReadingText(int error)
{
    // ENOENT differs because opening a file to create it fails that way when a folder on its path
    // is missing, while for a file that is only read the file itself may be what is missing.
    switch (error) {
    case ENOENT: return "文件不存在";
    case EACCES:
    case EPERM: return "没有读取权限";
    default: return nullptr;
    }
}

}  // namespace

std::string ErrorText(int error, bool verbose, ErrnoContext context)
{
    // ReadFile counts as a file too, so a code that ReadingText leaves out, such as EISDIR, still
    // gets the file wording and not the serial port's.
    const bool reading = context == ErrnoContext::ReadFile;
    const bool file = context == ErrnoContext::File || reading;
    const char* text = context == ErrnoContext::Network ? NetworkText(error) : reading ? ReadingText(error) : nullptr;
    if (!text) {
        switch (error) {
        case ENOENT: text = file ? "文件夹不存在" : "设备不存在"; break;
        case EACCES:
        case EPERM: text = file ? "没有读写权限" : "没有访问权限"; break;
        case EBUSY: text = file ? "文件正被使用" : "串口已被占用"; break;
        case EIO: text = file ? "读写出错，存储设备可能已被拔出" : "输入输出错误：设备已拔出或出现故障"; break;
        case ENXIO: text = file ? "设备已不存在" : "设备不存在或未连接"; break;
        case ENODEV: text = file ? "设备已不存在" : "没有这个设备：驱动未加载或设备已拔出"; break;
        case ENOTTY: text = file ? "不是普通文件" : "不是串口设备，或驱动不支持该操作"; break;
        case EISDIR: text = file ? "这是一个文件夹，不是文件" : "这是一个文件夹，不是串口设备"; break;
        case ENOTDIR: text = "路径中有一段不是文件夹"; break;
        case ELOOP: text = "符号链接层数过多"; break;
        case ENAMETOOLONG: text = "路径过长"; break;
        case EINVAL: text = file ? "文件系统不支持该操作" : "驱动不接受这项设置"; break;
        case EAGAIN: text = "设备暂时不可用，请重试"; break;
        case EINTR: text = "操作被信号中断"; break;
        case ETIMEDOUT: text = "操作超时"; break;
        case EROFS: text = file ? "文件系统是只读的" : "设备在只读文件系统上"; break;
        case ENOSPC: text = "磁盘已满"; break;
        case EDQUOT: text = "超出磁盘配额"; break;
        case EFBIG: text = "文件已达到允许的最大长度"; break;
        case EEXIST: text = "文件已存在"; break;
        case ETXTBSY: text = "文件正被执行"; break;
        case EMFILE:
        case ENFILE: text = "打开的文件过多"; break;
        case ENOMEM: text = "内存不足"; break;
        case EPIPE:
        case EHOSTDOWN:
        case ECONNRESET: text = "连接已断开"; break;
        case EOPNOTSUPP: text = "设备不支持该操作"; break;
        case ENOSYS: text = "系统不支持该操作"; break;
        default: break;
        }
    }
    // A code in neither table keeps its number: 5000 gives "系统错误 5000".
    std::string said = text ? text : "系统错误 " + std::to_string(error);
    // strerror may reuse its buffer on the next call, so its text is copied into a string at once.
    if (verbose)
        said += "（系统：" + std::string(std::strerror(error)) + "，errno " + std::to_string(error) + "）";
    return said;
}

std::string NameLookupText(int code)
{
    switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    // Not a POSIX code, so the case can exist only where netdb.h defines the macro; it shares the
    // answer of EAI_NONAME.
    case EAI_NODATA:
#endif
        return "主机名无法解析";
    case EAI_AGAIN: return "主机名暂时无法解析（名称服务器无应答）";
    case EAI_FAIL: return "名称服务器出错";
    case EAI_FAMILY:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return "主机没有可用的地址";
    case EAI_MEMORY: return "主机名无法解析（内存不足）";
    default: return "主机名无法解析（错误码 " + std::to_string(code) + "）";
    }
}

}  // namespace qz::line
