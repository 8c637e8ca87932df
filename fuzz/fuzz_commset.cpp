// Fuzz target: the comm.set reader with any bytes, as text and as a file,
// checked against a second, simpler reading of the same rules, and a save
// of what it read reads back the same.
#include "fuzz/FuzzInput.h"
#include "serial/SettingsFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>

namespace {

// Only space and tab count as blanks; a stray CR or LF stays in the field and makes it fail the
// digit test.
std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Reads one whole field: blanks around it, an optional sign, then digits only. " -007 " gives -7,
// while "1 2" and "+-3" give nothing.
std::optional<std::int16_t> ReferenceField(std::string_view field)
{
    field = TrimBlanks(field);
    bool negative = false;
    if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
        negative = field[0] == '-';
        field.remove_prefix(1);
    }
    // An empty field, a blank one and a lone sign all end up here.
    if (field.empty())
        return std::nullopt;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // Zeros go before the length test, so "0000012" still reads as 12. One digit is kept, because
    // std::stol throws on an empty string.
    while (field.size() > 1 && field[0] == '0')
        field.remove_prefix(1);
    // Five digits cover the 16-bit range, and the limit keeps std::stol from throwing on a long
    // run of digits.
    if (field.size() > 5)
        return std::nullopt;
    const long value = (negative ? -1 : 1) * std::stol(std::string(field));
    // The range is tested before narrowing: "-32768" passes, "32768" does not.
    if (value < -32768 || value > 32767)
        return std::nullopt;
    return static_cast<std::int16_t>(value);
}

std::optional<qz::CommSet> ReferenceParse(std::string_view text)
{
    // A comma, CR or LF must end the first field, so "12" alone is refused.
    const std::size_t end1 = text.find_first_of(",\r\n");
    if (end1 == std::string_view::npos)
        return std::nullopt;
    const auto port = ReferenceField(text.substr(0, end1));
    std::size_t next = end1 + 1;
    // CR LF counts as one separator, so "3\r\n4" reads as 3 and 4.
    if (text[end1] == '\r' && next < text.size() && text[next] == '\n')
        ++next;
    // The second field is its leading number; what follows it is ignored.
    std::string_view tail = text.substr(next);
    std::size_t start = 0;
    while (start < tail.size() && (tail[start] == ' ' || tail[start] == '\t'))
        ++start;
    std::size_t stop = start;
    if (stop < tail.size() && (tail[stop] == '+' || tail[stop] == '-'))
        ++stop;
    while (stop < tail.size() && tail[stop] >= '0' && tail[stop] <= '9')
        ++stop;
    // Without digits the slice is empty or a lone sign, and the field is refused; "3,96x" gives
    // 96.
    const auto rate = ReferenceField(tail.substr(start, stop - start));
    if (!port || !rate)
        return std::nullopt;
    return qz::CommSet{*port, *rate};
}

// One temporary folder serves every input of the process and is removed when its static object is
// destroyed at exit.
const QString& Folder()
{
    static QTemporaryDir dir;
    static const QString path = dir.path();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = qz::ParseCommSet(text);
    QZ_FUZZ_CHECK(parsed == ReferenceParse(text));

    // The same bytes as the file beside the program: only its head counts.
    const QString path = QDir(Folder()).filePath(QStringLiteral("comm.set"));
    {
        // The inner scope closes the file, which flushes it before ReadCommSet looks. Truncate
        // drops the tail of a longer earlier input.
        QFile file(path);
        QZ_FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QZ_FUZZ_CHECK(file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size));
    }
    const auto read = qz::ReadCommSet(Folder());
    QZ_FUZZ_CHECK(read == qz::ParseCommSet(text.substr(0, 4096)));

    // The round trip starts from the parse of the full text, not from the file's head, and
    // replaces the raw bytes written above.
    if (parsed) {
        QZ_FUZZ_CHECK(qz::WriteCommSet(Folder(), parsed->first, parsed->second));
        QFile file(path);
        QZ_FUZZ_CHECK(file.open(QIODevice::ReadOnly));
        const QByteArray line = file.readAll();
        QZ_FUZZ_CHECK(line == QByteArray::number(parsed->first) + ',' + QByteArray::number(parsed->second) + "\r\n");
        QZ_FUZZ_CHECK(qz::ReadCommSet(Folder()) == parsed);
    }
    return 0;
}
