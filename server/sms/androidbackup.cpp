/*
 * Turns a phone's SMS backup into messages in a forward walk over the bytes, building no document
 * tree. The input is first checked as UTF-8; then a cursor goes from tag to tag, a stack of open
 * element names checks the nesting, and an <sms> directly inside the root is decoded and passed to
 * the receiver at its start tag. Trouble inside one message becomes a problem with its line and
 * the walk goes on; trouble in the markup ends it with an error. Messages passed on before such an
 * error are not taken back, so the receiver's owner must look at the error.
 */
#include "server/sms/androidbackup.hpp"

#include "server/base/text.hpp"

#include <map>
#include <optional>

namespace server
{

namespace
{

// Elements nested deeper are no backup; the app writes three levels.
constexpr std::size_t maxDepth = 16;

// A place in the text and the line it is on. Move it through advance, or the line named in errors
// drifts; peek needs done() to be false first.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;
    std::size_t line = 1;

    bool done() const { return at >= text.size(); }
    char peek() const { return text[at]; }
    bool startsWith(std::string_view prefix) const { return text.substr(at).starts_with(prefix); }
    void advance(std::size_t count)
    {
        // Clamped to the end, so `at` never passes text.size() and substr(at) stays in range.
        for (std::size_t end = std::min(at + count, text.size()); at < end; ++at)
            line += text[at] == '\n';
    }
    // Moves past the next `marker`; false when there is none.
    bool skipPast(std::string_view marker)
    {
        std::size_t found = text.find(marker, at);
        if (found == std::string_view::npos)
            return false;
        // The count covers the gap and the marker: from 5, with "-->" found at 20, it is 20 + 3 -
        // 5 = 18, which leaves the cursor at 23.
        advance(found + marker.size() - at);
        return true;
    }
    void skipSpace()
    {
        while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            advance(1);
    }
};

bool isNameChar(char c)
{
    // Any byte from 0x80 up is taken, so a non-ASCII letter stays whole in a name without being
    // decoded.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

std::string_view readName(Cursor &cursor)
{
    // Gives an empty view, with the cursor unmoved, when no name starts here; the callers turn
    // that into an error.
    std::size_t start = cursor.at;
    while (!cursor.done() && isNameChar(cursor.peek()))
        cursor.advance(1);
    return cursor.text.substr(start, cursor.at - start);
}

// The number of a character reference's digits ("#10", "#x1F600"); nothing
// when it is not one or is out of Unicode's range.
std::optional<char32_t> referencedCode(std::string_view reference)
{
    bool hex = reference.starts_with("#x");
    std::string_view digits = reference.substr(hex ? 2 : 1);
    // Eight digits are at most 0xFFFFFFFF in hexadecimal, which still fits 32 bits, so the sum
    // below can't wrap round before the range check.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    char32_t code = 0;
    for (char c : digits) {
        int value = hex ? hexDigitValue(c) : c >= '0' && c <= '9' ? c - '0' : -1;
        if (value < 0)
            return std::nullopt;
        code = code * (hex ? 16 : 10) + char32_t(value);
    }
    // Surrogates and zero pass here: decodeValue pairs the former, and takeSms refuses a value
    // with a NUL.
    if (code > 0x10FFFF)
        return std::nullopt;
    return code;
}

// The error stays with its attribute instead of ending the reading, so a bad value costs at most
// its own message. When it is set, the value is empty.
struct Attribute {
    std::string value;
    std::string error; // a reference that stands for no character
};

// An attribute value with XML's references replaced. The app writes a
// character outside the BMP (an emoji) as two references, one for each
// UTF-16 surrogate; a pair is joined into its character.
Attribute decodeValue(std::string_view raw)
{
    Attribute attribute;
    static const std::map<std::string_view, char> named = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    // The high surrogate waiting for its low half; 0 means none waits. The low half must be the
    // very next thing in the value.
    char32_t pendingHigh = 0;
    for (std::size_t at = 0; at < raw.size();) {
        if (raw[at] != '&') {
            if (pendingHigh)
                return {{}, "połowa znaku UTF-16 bez drugiej połowy"};
            char c = raw[at++];
            // Line breaks written as such in a value read as spaces, as in XML.
            attribute.value.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
            continue;
        }
        std::size_t end = raw.find(';', at);
        if (end == std::string_view::npos)
            return {{}, "„&” bez „;”"};
        std::string_view reference = raw.substr(at + 1, end - at - 1);
        at = end + 1;
        if (auto found = named.find(reference); found != named.end()) {
            if (pendingHigh)
                return {{}, "połowa znaku UTF-16 bez drugiej połowy"};
            attribute.value.push_back(found->second);
            continue;
        }
        std::optional<char32_t> code =
            reference.starts_with("#") ? referencedCode(reference) : std::nullopt;
        if (!code)
            return {{}, "nieznane odwołanie „&" + std::string(reference) + ";”"};
        // A second high surrogate in a row does not replace the first: it falls through to the
        // error below.
        if (*code >= 0xD800 && *code <= 0xDBFF && !pendingHigh) {
            pendingHigh = *code;
            continue;
        }
        if (*code >= 0xDC00 && *code <= 0xDFFF && pendingHigh) {
            // For "&#55357;&#56832;" the halves are 0xD83D and 0xDE00: 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600, one emoji.
            appendUtf8(attribute.value,
                       0x10000 + ((pendingHigh - 0xD800) << 10) + (*code - 0xDC00));
            pendingHigh = 0;
            continue;
        }
        // Reached by a high half followed by anything but a low one, and by a low half with no
        // high before it.
        if (pendingHigh || (*code >= 0xD800 && *code <= 0xDFFF))
            return {{}, "połowa znaku UTF-16 bez drugiej połowy"};
        // A line break written as "&#10;" arrives here and stays a line break, unlike a raw one.
        appendUtf8(attribute.value, *code);
    }
    if (pendingHigh)
        return {{}, "połowa znaku UTF-16 bez drugiej połowy"};
    return attribute;
}

// A start tag with its values already decoded; it owns its strings, so it holds nothing of the
// input. The line is that of its "<".
struct Tag {
    std::string name;
    std::map<std::string, Attribute> attributes;
    bool closesItself = false;
    std::size_t line = 0;
};

// Reads a start tag from after its "<"; an error names what is wrong.
std::optional<Tag> readStartTag(Cursor &cursor, std::string &error)
{
    Tag tag;
    tag.line = cursor.line;
    tag.name = std::string(readName(cursor));
    if (tag.name.empty()) {
        error = "„<” bez nazwy elementu";
        return std::nullopt;
    }
    // Each turn takes one attribute or ends the tag, leaving the cursor just after its ">".
    for (;;) {
        cursor.skipSpace();
        if (cursor.done()) {
            error = "element <" + tag.name + "> nie jest domknięty";
            return std::nullopt;
        }
        if (cursor.startsWith("/>")) {
            cursor.advance(2);
            tag.closesItself = true;
            return tag;
        }
        if (cursor.peek() == '>') {
            cursor.advance(1);
            return tag;
        }
        std::string name(readName(cursor));
        cursor.skipSpace();
        if (name.empty() || cursor.done() || cursor.peek() != '=') {
            error = "błędny atrybut w elemencie <" + tag.name + ">";
            return std::nullopt;
        }
        cursor.advance(1);
        cursor.skipSpace();
        // At the end of the text the '\0' stands for a missing quote and takes the same error.
        char quote = cursor.done() ? '\0' : cursor.peek();
        if (quote != '"' && quote != '\'') {
            error = "wartość atrybutu " + name + " bez cudzysłowu";
            return std::nullopt;
        }
        cursor.advance(1);
        std::size_t end = cursor.text.find(quote, cursor.at);
        // XML allows no raw "<" in a value, so one before the closing quote means the quote is
        // missing. Without this test the value would run on to a quote in some later element. With
        // no "<" left, lt is npos, the largest value, and the test passes.
        std::size_t lt = cursor.text.find('<', cursor.at);
        if (end == std::string_view::npos || lt < end) {
            error = "wartość atrybutu " + name + " nie jest zamknięta";
            return std::nullopt;
        }
        std::string_view raw = cursor.text.substr(cursor.at, end - cursor.at);
        cursor.advance(end + 1 - cursor.at);
        // A repeated attribute fails the whole file, as XML asks, rather than letting one value
        // silently win.
        if (tag.attributes.contains(name)) {
            error = "atrybut " + name + " powtórzony w elemencie <" + tag.name + ">";
            return std::nullopt;
        }
        // The limit counts the bytes as written, references included, and is checked before any
        // decoding is done.
        tag.attributes[name] =
            raw.size() > maxAttributeBytes
                ? Attribute{{},
                            "wartość ma " + std::to_string(raw.size()) + " bajtów, więcej niż " +
                                std::to_string(maxAttributeBytes)}
                : decodeValue(raw);
    }
}

// The received message an <sms> element holds, or the reason it can't be
// taken.
void takeSms(const Tag &tag, AndroidBackupRead &read, const BackupReceiver &receiver)
{
    auto value = [&](const char *name) -> const Attribute * {
        auto found = tag.attributes.find(name);
        return found == tag.attributes.end() ? nullptr : &found->second;
    };
    const Attribute *type = value("type");
    // Tested first, so a faulty body or date in a message that was not received is no problem to
    // report. A missing type goes on to the loop, which reports it.
    if (type && type->value != "1") {
        ++read.otherSms;
        return;
    }
    // The first attribute at fault gives the one problem reported. After the loop all four are
    // present, so value() is not null below.
    for (const char *name : {"type", "address", "date", "body"}) {
        const Attribute *attribute = value(name);
        if (!attribute) {
            read.problems.push_back({tag.line, std::string("brak atrybutu ") + name});
            return;
        }
        if (!attribute->error.empty()) {
            read.problems.push_back(
                {tag.line, std::string("atrybut ") + name + ": " + attribute->error});
            return;
        }
        if (attribute->value.find('\0') != std::string::npos) {
            read.problems.push_back(
                {tag.line,
                 std::string("atrybut ") + name + " zawiera znak NUL, którego nie da się pokazać"});
            return;
        }
    }
    const std::string &date = value("date")->value;
    std::int64_t millis = 0;
    // Fifteen digits are at most 999999999999999, well inside 64 bits. A sign, a blank or a
    // decimal point is refused, and once `digits` is false it stays false.
    bool digits = !date.empty() && date.size() <= 15;
    for (char c : date) {
        digits = digits && c >= '0' && c <= '9';
        millis = digits ? millis * 10 + (c - '0') : 0;
    }
    if (!digits) {
        read.problems.push_back(
            {tag.line, "date „" + date + "” nie jest liczbą milisekund od 1970-01-01"});
        return;
    }
    BackupMessage message;
    message.sender = value("address")->value;
    message.receivedMillis = millis;
    message.text = value("body")->value;
    message.line = tag.line;
    // The literal text "null" counts as no sender, like an empty one.
    if (message.sender.empty() || message.sender == "null") {
        read.problems.push_back({tag.line, "brak nadawcy"});
        return;
    }
    receiver.message(std::move(message));
}

// Whether `bytes` is UTF-8, checked a stretch at a time, each stretch
// given back once checked, so that a large file is never resident whole.
bool isValidUtf8InStretches(std::string_view bytes, std::size_t skipped,
                            const BackupReceiver &receiver)
{
    constexpr std::size_t stretch = std::size_t(1) << 20;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // If a three-byte character starts at 1048575, the end at 1048576 falls on its second byte
        // and moves back to 1048575, so the next stretch begins with it. The end stays past `at`,
        // so the loop advances even over a run of stray continuation bytes.
        std::size_t end = std::min(bytes.size(), at + stretch);
        // A stretch ends before a character, never inside one.
        while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80 &&
               end > at + 1)
            --end;
        if (!isValidUtf8(bytes.substr(at, end - at)))
            return false;
        at = end;
        // These offsets climb to the end of the file; the reading loop then tells its own from the
        // start.
        if (receiver.doneBefore)
            receiver.doneBefore(skipped + at);
    }
    return true;
}

} // namespace

AndroidBackupRead readAndroidBackup(std::string_view bytes)
{
    std::vector<BackupMessage> received;
    AndroidBackupRead read = readAndroidBackup(
        bytes, {[&](BackupMessage &&message) { received.push_back(std::move(message)); }, {}});
    // After an error the messages gathered so far are dropped, so a failed reading gives none.
    if (read.error.empty())
        read.received = std::move(received);
    return read;
}

AndroidBackupRead readAndroidBackup(std::string_view bytes, const BackupReceiver &receiver)
{
    AndroidBackupRead read;
    // Offsets told to the receiver count from the file's first byte.
    std::size_t skipped = 0;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        skipped = 3;
    }
    // Done before the walk, so a file that is not UTF-8 hands over no message at all.
    if (!isValidUtf8InStretches(bytes, skipped, receiver))
        return {{}, 0, 0, {}, "plik nie jest tekstem UTF-8"};
    Cursor cursor{bytes};
    std::vector<std::string> open; // the elements we are inside, outermost first
    // Kept apart from `open`, which is empty both before the root and after it has closed.
    bool sawRoot = false;
    // Builds a fresh result: the counts and problems gathered so far are dropped, and the line is
    // where the cursor stands now.
    auto fail = [&](const std::string &reason) {
        return AndroidBackupRead{
            {}, 0, 0, {}, "wiersz " + std::to_string(cursor.line) + ": " + reason};
    };
    while (!cursor.done()) {
        if (receiver.doneBefore)
            receiver.doneBefore(skipped + cursor.at);
        std::size_t next = bytes.find('<', cursor.at);
        // With no "<" left, next is npos and the length is huge; substr cuts it to the rest of the
        // text. Text inside an element is passed over.
        std::string_view between = bytes.substr(cursor.at, next - cursor.at);
        if (between.find_first_not_of(" \t\r\n") != std::string_view::npos && open.empty())
            return fail("tekst poza elementem <smses>");
        if (next == std::string_view::npos) {
            cursor.advance(bytes.size() - cursor.at);
            break;
        }
        cursor.advance(next - cursor.at);
        // The order matters: "<!--" must be tested before "<!", or comments would be refused as
        // declarations.
        if (cursor.startsWith("<?")) {
            if (!cursor.skipPast("?>"))
                return fail("niedomknięte „<?”");
        } else if (cursor.startsWith("<!--")) {
            if (!cursor.skipPast("-->"))
                return fail("niedomknięty komentarz");
        } else if (cursor.startsWith("<!")) {
            // A document type could declare entities (even external ones):
            // the app writes none, so none is read.
            return fail("deklaracje „<!…>” (DOCTYPE, ENTITY, CDATA) nie są wczytywane");
        } else if (cursor.startsWith("</")) {
            cursor.advance(2);
            std::string name(readName(cursor));
            cursor.skipSpace();
            // Must close the innermost open element; done() comes before peek(), which may not
            // read past the end.
            if (open.empty() || name != open.back() || cursor.done() || cursor.peek() != '>')
                return fail("zamknięcie </" + name + "> nie pasuje");
            cursor.advance(1);
            open.pop_back();
        } else {
            cursor.advance(1);
            std::string error;
            std::optional<Tag> tag = readStartTag(cursor, error);
            if (!tag)
                return fail(error);
            if (open.empty()) {
                // A second root is refused even after the first has closed.
                if (tag->name != "smses" || sawRoot)
                    return fail("to nie kopia SMS Backup & Restore: brak elementu <smses>");
                sawRoot = true;
            } else if (open.size() == 1 && tag->name == "sms") {
                // Taken at the start tag, whatever the element holds. An <sms> nested deeper is
                // not a message, and other elements are just checked for nesting.
                takeSms(*tag, read, receiver);
            } else if (open.size() == 1 && tag->name == "mms") {
                ++read.mms;
            }
            if (!tag->closesItself) {
                // Sixteen elements may be open at once; a seventeenth fails unless it closes
                // itself, as it is then not pushed.
                if (open.size() == maxDepth)
                    return fail("elementy zagnieżdżone zbyt głęboko");
                open.push_back(tag->name);
            }
        }
    }
    if (!sawRoot)
        return fail("to nie kopia SMS Backup & Restore: brak elementu <smses>");
    // A file cut off between elements ends here, after its earlier messages have been handed over.
    if (!open.empty())
        return fail("element <" + open.back() + "> nie jest domknięty");
    return read;
}

} // namespace server
