/*
 * Builds the whole status page as one HTML string from a StatusView, without changing anything.
 * renderStatusPage first asks statusProblems for the list of problems, then joins the sections,
 * where each function returns finished markup or an empty string when it has nothing to show. The
 * chart takes two steps: layoutChart works out the numbers, and the functions from chartFrame to
 * chartSvg write them as SVG. Text from outside passes through htmlEscaped or linesEscaped at the
 * place where it is inserted, since the joining code escapes nothing.
 */
#include "server/status/page.hpp"

#include "server/status/chart.hpp"
#include "server/status/format.hpp"
#include "server/status/problems.hpp"

#include <cassert>
#include <charconv>
#include <string_view>
#include <vector>

namespace server
{

namespace
{

// The chart's series: reports over HTTPS, those after the deadline, SMS
// (the style sheet's key-* colours are the same).
constexpr const char *httpsColour = "#2b6cb0";
// Used for a late minute's whole bar; its SMS part is still drawn over it in smsColour.
constexpr const char *lateColour = "#d9822b";
constexpr const char *smsColour = "#2f855a";
constexpr const char *deadlineColour = "#b3261e";

std::string number(std::int64_t value)
{
    return std::to_string(value);
}

// The Polish explanation beside a status code in the table of errors. A code without a case here
// gives an empty cell, and its row with code and count is still shown.
std::string statusMeaning(int status)
{
    switch (status) {
    case 200:
        return "przyjęte (także /healthz)";
    case 400:
        return "błędne zapytanie lub zgłoszenie";
    case 404:
        return "nie ma takiej strony";
    case 405:
        return "niedozwolona metoda";
    case 413:
        return "za duża treść";
    case 415:
        return "zły typ treści";
    case 429:
        return "za dużo zapytań z jednego adresu";
    case 431:
        return "za duże nagłówki";
    case 503:
        return "baza nie zapisała, zgłoszenie odrzucone";
    default:
        return "";
    }
}

// Goes into the page's style element as it stands. Its selectors rely on classes and ids written
// by the functions below, such as "alarm" on a witness row, "ok" and "bad" on the header and
// "key-late" in the legend, so a rename must be made in both places.
const char *styleSheet = R"(
body{font-family:system-ui,sans-serif;margin:0;padding:0 0 2em;background:#f4f5f7;color:#1b1f24;line-height:1.4}
main{max-width:760px;margin:0 auto;padding:0 12px}
header{padding:14px 16px;color:#fff}
header.ok{background:#1e7a3c}header.bad{background:#b3261e}
tr.alarm td{background:#b3261e;color:#fff}
header h1{margin:0;font-size:1.5em}header ul{margin:.4em 0 0;padding-left:1.2em;font-size:1.1em}
header p{margin:.3em 0 0;opacity:.9;font-size:.9em}
h2{font-size:1.1em;margin:1.2em 0 .4em}
.counts{display:grid;grid-template-columns:repeat(auto-fit,minmax(150px,1fr));gap:8px;margin:0}
.counts div{background:#fff;border-radius:6px;padding:8px 12px}
.counts dt{font-size:.85em;color:#555}.counts dd{margin:0;font-size:1.8em;font-weight:600}
svg{width:100%;height:auto;background:#fff;border-radius:6px}
.scroll{overflow-x:auto}
table{border-collapse:collapse;width:100%;background:#fff;border-radius:6px;font-size:.92em}
th,td{text-align:left;padding:4px 8px;border-bottom:1px solid #e3e5e8;white-space:nowrap}
td.n,th.n{text-align:right}code{font-size:1em}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:4px 12px;background:#fff;border-radius:6px;padding:8px 12px;margin:0}
dl.facts dt{color:#555}dl.facts dd{margin:0}
.note{color:#555;font-size:.9em}
.key-https{color:#2b6cb0}.key-sms{color:#2f855a}.key-late{color:#d9822b}
#checkpoint{background:#fff8e1;border-left:4px solid #b26a00;border-radius:6px;padding:4px 12px}
#checkpoint pre{overflow-x:auto;font-size:.85em}
)";

// One labelled figure. `id` and `label` are inserted without escaping, so they must be fixed text
// of the program, as in counts.
std::string countBox(const char *id, const char *label, std::int64_t value)
{
    return std::string("<div><dt>") + label + "</dt><dd id=\"" + id + "\">" + number(value) +
           "</dd></div>";
}

// The coloured banner at the top: green without problems, otherwise red with one list item for
// each. `problems` is passed in rather than worked out here, so that the banner and the page title
// rest on the same list.
std::string header(const StatusView &view, const std::vector<std::string> &problems)
{
    std::string html;
    if (problems.empty()) {
        html += "<header class=\"ok\" id=\"state\"><h1>Wszystko w porządku</h1>"
                "<p>Baza przyjmuje zapis, na dysku jest miejsce, certyfikat jest ważny, "
                "w ostatnich minutach nie było odpowiedzi 503.</p>";
    } else {
        html += "<header class=\"bad\" id=\"state\"><h1>Uwaga: coś jest nie tak</h1><ul>";
        for (const std::string &problem : problems)
            html += "<li>" + htmlEscaped(problem) + "</li>";
        html += "</ul>";
    }
    // This paragraph closes the header element that either branch above has opened.
    html += "<p>Stan z " + formatLocalSecond(view.now, pageOffset(view)) + " " +
            zoneLabel(pageOffset(view)) + "; strona odświeża się co " + number(pageRefreshSeconds) +
            " s.</p></header>";
    return html;
}

std::string counts(const StatusView &view)
{
    const DatabaseFigures &figures = view.database;
    std::string html = "<h2>Zgłoszenia</h2><dl class=\"counts\">";
    html += countBox("total", "razem", figures.total);
    html += countBox("last-minute", "w ostatniej minucie", figures.lastMinute);
    html += countBox("late", "po terminie", figures.late);
    html += countBox("sms", "przez SMS", figures.sms);
    html += "</dl>";
    // The deadline is kept in seconds while formatLocalSecond takes microseconds, hence the factor
    // of a million.
    if (view.deadline)
        html += "<p class=\"note\">Termin: " +
                formatLocalSecond(view.deadline->unixSeconds * 1'000'000, pageOffset(view)) + " " +
                zoneLabel(pageOffset(view)) + ".</p>";
    else
        html += "<p class=\"note\">Serwer działa bez terminu (--deadline): żadne zgłoszenie "
                "nie jest liczone jako spóźnione.</p>";
    return html;
}

// The checkpoint is evidence only once others hold a copy of it: said at
// the top, where it is seen first.
std::string checkpointNote(const StatusView &view)
{
    // Without a checkpoint the section disappears altogether, its heading included.
    if (view.checkpoint.empty())
        return {};
    // The block goes through linesEscaped because htmlEscaped alone would replace its line feeds,
    // and the copy taken from the page would no longer be the same text. The path is a single
    // line, so htmlEscaped does for it.
    return "<section id=\"checkpoint\"><h2>Punkt kontrolny z terminu: opublikuj go teraz</h2>"
           "<p>Wklej cały blok do ogłoszenia etapu albo na stronę konkursu. Kto go ma, sprawdzi "
           "później, że historii zgłoszeń sprzed terminu nikt nie zmienił. Jest też w pliku "
           "<code>" +
           htmlEscaped(view.checkpointPath) + "</code> i w dzienniku.</p><pre>" +
           linesEscaped(view.checkpoint) + "</pre></section>";
}

// An SVG coordinate: a whole number as it is, any other to one decimal.
std::string coordinate(int value)
{
    // Chosen for the chart's int constants, so the plot's left edge is written "44" and not
    // "44.0".
    return std::to_string(value);
}

std::string coordinate(double value)
{
    char text[32];
    // to_chars ignores the locale and writes a decimal point, which SVG requires; decimalText with
    // its comma would not do here. A value of 52.96 becomes "53.0". The buffer has ample room for
    // numbers of the chart's size, and the assert guards that.
    auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    assert(error == std::errc());
    return std::string(text, end);
}

// The name is a view and must outlive the element call, which string literals do. The value is
// owned, because it is often a temporary made by coordinate or number.
struct Attribute {
    std::string_view name;
    std::string value;
};

// `<name a="1" b="2"/>`, or with `content` inside. The values are the
// chart's own numbers, colours and words, never outside text.
std::string element(std::string_view name, const std::vector<Attribute> &attributes,
                    std::string_view content = {})
{
    // Appended piece by piece: g++ 12 at -O3 sees a false overlap
    // (-Wrestrict) in `" " + std::string(...)`.
    std::string svg = "<";
    svg.append(name);
    // Attributes come out in the order given, and their values are not escaped, so a quote in one
    // would end it early.
    for (const Attribute &attribute : attributes)
        svg.append(" ").append(attribute.name).append("=\"").append(attribute.value).append("\"");
    // Empty content gives a self-closing tag, which is valid here because these elements are SVG.
    if (content.empty())
        svg.append("/>");
    else
        svg.append(">").append(content).append("</").append(name).append(">");
    return svg;
}

// Browsers show an SVG title as the tooltip of the element it sits in. The text is not escaped;
// the callers pass times, counts and fixed words.
std::string titled(std::string_view title)
{
    return "<title>" + std::string(title) + "</title>";
}

// A bar of the chart, of the series `className` when it has one.
std::string barRect(const ChartBar &bar, std::string_view className, const char *colour,
                    std::string_view title)
{
    // The class is left out altogether when empty, as it is for the bar of all reports, so that a
    // selector for "sms" finds the SMS bars alone.
    std::vector<Attribute> attributes;
    if (!className.empty())
        attributes.push_back({"class", std::string(className)});
    attributes.insert(attributes.end(), {{"x", coordinate(bar.x)},
                                         {"y", coordinate(bar.y)},
                                         {"width", coordinate(bar.width)},
                                         {"height", coordinate(bar.height)},
                                         {"fill", colour}});
    return element("rect", attributes, titled(title));
}

// The axes, the scale's 0 and top, and the stretch still ahead.
std::string chartFrame(const ChartLayout &layout)
{
    // SVG's y grows downwards, so plotBottom (190) is the larger number and the axis lies there.
    // The labels end 6 units left of the plot, at x 38, and sit 4 units below their lines, at y
    // 194 and 18, which centres the digits roughly on them.
    std::string svg = element("line", {{"x1", coordinate(plotLeft)},
                                       {"y1", coordinate(plotBottom)},
                                       {"x2", coordinate(plotRight)},
                                       {"y2", coordinate(plotBottom)},
                                       {"stroke", "#888"}}) +
                      element("line", {{"x1", coordinate(plotLeft)},
                                       {"y1", coordinate(plotTop)},
                                       {"x2", coordinate(plotRight)},
                                       {"y2", coordinate(plotTop)},
                                       {"stroke", "#e3e5e8"}}) +
                      element("text",
                              {{"x", coordinate(plotLeft - 6)},
                               {"y", coordinate(plotBottom + 4)},
                               {"text-anchor", "end"}},
                              "0") +
                      element("text",
                              {{"x", coordinate(plotLeft - 6)},
                               {"y", coordinate(plotTop + 4)},
                               {"text-anchor", "end"}},
                              number(layout.highest));
    // Drawn as part of the frame, before the columns, because SVG paints later elements over
    // earlier ones and this grey area would otherwise cover what lies in it.
    if (layout.ahead)
        svg += element("rect",
                       {{"x", coordinate(layout.ahead->x)},
                        {"y", coordinate(plotTop)},
                        {"width", coordinate(layout.ahead->width)},
                        {"height", coordinate(plotBottom - plotTop)},
                        {"fill", "#eef1f5"}},
                       titled("jeszcze przed nami"));
    return svg;
}

// A minute's time mark under the axis, its bar and its SMS bar.
std::string chartColumn(const ChartColumn &column, int offset)
{
    // Minutes since 1970 times 60,000,000 give the microseconds clockTime takes. The same text
    // serves as the tick's label and in the tooltips.
    std::string time = clockTime(column.minute * 60'000'000, offset);
    std::string svg;
    // The mark stands at the column's left edge, the moment the minute begins, and reaches 5 units
    // below the axis with the time centred under it.
    if (column.tick)
        svg += element("line", {{"x1", coordinate(column.x)},
                                {"y1", coordinate(plotBottom)},
                                {"x2", coordinate(column.x)},
                                {"y2", coordinate(plotBottom + 5)},
                                {"stroke", "#888"}}) +
               element("text",
                       {{"x", coordinate(column.x)},
                        {"y", coordinate(plotBottom + 18)},
                        {"text-anchor", "middle"}},
                       time);
    // This count includes the minute's SMS reports, so the tooltip of the larger bar gives the
    // total for the minute.
    if (column.reports)
        svg += barRect(*column.reports, {}, column.late ? lateColour : httpsColour,
                       time + ": " + number(column.reports->count));
    // Must come after the bar of all reports: both start at the axis and share x and width, so
    // drawn first it would be hidden behind the other.
    if (column.sms)
        svg += barRect(*column.sms, "sms", smsColour, time + ": SMS " + number(column.sms->count));
    return svg;
}

std::string deadlineMark(double x)
{
    // The line starts 4 units above the plot, so it stands out over a bar of full height. Its
    // label ends 4 units to the left of the line, so the text runs back into the chart and not
    // past its right edge when the deadline is the last thing shown.
    return element("line", {{"id", "deadline"},
                            {"x1", coordinate(x)},
                            {"y1", coordinate(plotTop - 4)},
                            {"x2", coordinate(x)},
                            {"y2", coordinate(plotBottom)},
                            {"stroke", deadlineColour},
                            {"stroke-width", "2"},
                            {"stroke-dasharray", "5 3"}}) +
           element("text",
                   {{"x", coordinate(x - 4)},
                    {"y", coordinate(plotTop + 10)},
                    {"fill", deadlineColour},
                    {"text-anchor", "end"}},
                   "termin");
}

std::string chartSvg(const ChartLayout &layout, int offset)
{
    // The order is the painting order: frame, columns, then the deadline's line on top of the
    // bars.
    std::string svg = chartFrame(layout);
    for (const ChartColumn &column : layout.columns)
        svg += chartColumn(column, offset);
    if (layout.deadlineX)
        svg += deadlineMark(*layout.deadlineX);
    // The viewBox "0 0 720 220" fixes the units used for every coordinate above, while the style
    // sheet stretches the image to the page's width.
    return element("svg",
                   {{"id", "chart"},
                    {"viewBox", "0 0 " + coordinate(chartWidth) + " " + coordinate(chartHeight)},
                    {"role", "img"},
                    {"aria-label", "Zgłoszenia na minutę w ostatnich dwóch godzinach"},
                    {"xmlns", "http://www.w3.org/2000/svg"},
                    {"font-size", "15"}},
                   svg);
}

// Where the deadline is when the chart does not show it, or how long is
// left when it is near.
std::string deadlineNote(const StatusView &view, const ChartLayout &layout)
{
    if (!view.deadline)
        return {};
    // Seconds left, negative once the deadline has passed. The divisions by 60 below drop the
    // remainder, so 119 seconds are shown as 1 min.
    std::int64_t toDeadline = view.deadline->unixSeconds - view.now / 1'000'000;
    // With the line on the chart, a note is added only while the deadline is still ahead; once it
    // has passed, the line itself says enough.
    if (layout.deadlineX)
        return layout.ahead
                   ? "<p class=\"note\">Do terminu zostało " + number(toDeadline / 60) + " min.</p>"
                   : std::string();
    // For a deadline off the chart, 2700 seconds ahead reads "jest za 45 min" and 10800 seconds
    // ago "minął 180 min temu". The sign is turned before dividing, so the count shown is not
    // negative, and exactly 0 counts as passed.
    return "<p class=\"note\">Termin " +
           std::string(toDeadline > 0 ? "jest za " + number(toDeadline / 60) + " min"
                                      : "minął " + number(-toDeadline / 60) + " min temu") +
           ", poza wykresem.</p>";
}

std::string chart(const StatusView &view)
{
    std::optional<std::int64_t> deadline;
    if (view.deadline)
        deadline = view.deadline->unixSeconds;
    // One layout serves both the drawing and the note, so the two cannot disagree on whether the
    // deadline is on the chart.
    ChartLayout layout = layoutChart(view.database, deadline);
    int offset = pageOffset(view);
    return "<h2>Zgłoszenia na minutę, ostatnie 2 godziny (" + zoneLabel(offset) + ")</h2>" +
           chartSvg(layout, offset) +
           "<p class=\"note\" id=\"chart-legend\"><span class=\"key-https\">■</span> HTTPS "
           "<span class=\"key-sms\">■</span> SMS <span class=\"key-late\">■</span> po "
           "terminie (HTTPS)</p>" +
           deadlineNote(view, layout);
}

std::string lastReports(const StatusView &view)
{
    int offset = pageOffset(view);
    std::string html = "<h2>Ostatnie zgłoszenia</h2>";
    // Returns before the table is opened, so no empty table with a lone heading row appears.
    if (view.database.last.empty())
        return html + "<p class=\"note\">Jeszcze nie ma zgłoszeń.</p>";
    html += "<div class=\"scroll\"><table id=\"last-reports\"><thead><tr><th class=\"n\">nr</th>"
            "<th>czas (" +
            zoneLabel(offset) +
            ")</th><th>suma (początek)</th>"
            "<th>adres / nadawca</th></tr></thead><tbody>";
    // Rows keep the order of `last`; nothing is sorted here. A report from another day than the
    // page's gets its date too, through shortTime.
    for (const RecentReport &report : view.database.last) {
        html += "<tr><td class=\"n\">" + number(report.number) + "</td><td>" +
                shortTime(report.received, view.now, offset) + "</td><td><code>" +
                htmlEscaped(report.checksumStart) + "…</code></td><td>" +
                (report.channel == "sms" ? "SMS " + htmlEscaped(maskedSender(report.address))
                                         : htmlEscaped(report.address)) +
                "</td></tr>";
    }
    return html + "</tbody></table></div>";
}

std::string errors(const StatusView &view)
{
    std::string html = "<h2>Błędy według kodu odpowiedzi</h2>";
    std::string rows;
    for (const AnswerCount &answer : view.recent.answers) {
        // Answers below 400 are not errors, and codes that have not occurred yet would only fill
        // the table with zeros.
        if (answer.status < 400 || answer.count == 0)
            continue;
        rows += "<tr><td>" + number(answer.status) + "</td><td>" + statusMeaning(answer.status) +
                "</td><td class=\"n\">" + number(answer.count) + "</td></tr>";
    }
    // The id "errors" is present in both cases, on this note or on the table, so whatever looks
    // the section up by id finds one element.
    if (rows.empty())
        return html + "<p class=\"note\" id=\"errors\">Od startu serwera żadnych.</p>";
    return html +
           "<div class=\"scroll\"><table id=\"errors\"><thead><tr><th>kod</th>"
           "<th>znaczenie</th><th class=\"n\">od startu</th></tr></thead><tbody>" +
           rows + "</tbody></table></div>";
}

std::string facts(const StatusView &view)
{
    int offset = pageOffset(view);
    const RecentFigures &recent = view.recent;
    std::string html = "<h2>Serwer</h2><dl class=\"facts\">";
    html += "<dt>zapis do bazy (p50 / p99)</dt><dd id=\"commit\">";
    // Before the first commit there is nothing to take percentiles over, and showing 0,0 ms would
    // look like a measurement.
    if (recent.commitsSampled == 0)
        html += "jeszcze nie było zapisu";
    else
        html += millisecondsText(recent.commitP50Seconds) + " / " +
                millisecondsText(recent.commitP99Seconds) + " <span class=\"note\">(" +
                lastCommitsText(static_cast<std::int64_t>(recent.commitsSampled)) + ")</span>";
    html += "</dd><dt>wolne miejsce na dysku z bazą</dt><dd id=\"disk\">";
    // freeShareText reads both values unchecked, so this test has to stay in front of it.
    html += view.disk.freeBytes && view.disk.sizeBytes ? freeShareText(view.disk) : "nieznane";
    html += "</dd><dt>rozmiar bazy</dt><dd>";
    // The size is the database file plus its write-ahead log; a log of unknown size counts as 0,
    // while an unknown main file makes the whole figure unknown.
    html += view.disk.databaseBytes
                ? bytesText(*view.disk.databaseBytes + view.disk.walBytes.value_or(0))
                : "nieznany";
    html += "</dd><dt>certyfikat</dt><dd id=\"certificate\">";
    // Three cases: no TLS in this process, so there is no certificate to report on; a known
    // expiry; and TLS with an expiry that is not known.
    if (!view.tls) {
        html += "bez TLS (--http): certyfikat ma pośrednik";
    } else if (recent.certificateExpiry) {
        std::int64_t left = daysLeft(*recent.certificateExpiry, view.now);
        // The date is shown whether or not it has passed. With `left` at 0 or more the days
        // follow, the noun taking its form from the number, as in "1 dzień" and "5 dni"; below 0
        // the word "wygasł" stands in their place.
        html += "ważny do " + formatLocalSecond(*recent.certificateExpiry * 1'000'000, offset) +
                " " + zoneLabel(offset) + ", " +
                (left >= 0 ? "jeszcze <span id=\"cert-days\">" + number(left) + "</span> " +
                                 std::string(formAfter(left, dayForms))
                           : std::string("wygasł"));
    } else {
        html += "nieznany";
    }
    html += "</dd><dt>połączenia uczestników</dt><dd>" +
            number(static_cast<std::int64_t>(view.connectionsOpen)) + " z " +
            number(static_cast<std::int64_t>(view.maxConnections));
    // Past the slots, connections wait unseen by the server but for this.
    if (view.connectionsWaiting > 0)
        html += "; <strong id=\"connections-waiting\">" +
                number(static_cast<std::int64_t>(view.connectionsWaiting)) +
                " czeka na wolne miejsce</strong>";
    html += "</dd>";
    // Shown only when the view has webhook figures. Without a call so far, the time counted is the
    // one since watchedSince, so a phone that has been silent from the start can be noticed as
    // well.
    if (view.webhook) {
        html += "<dt>telefon przekazujący SMS</dt><dd id=\"phone\">";
        if (view.webhook->lastCall)
            html += "ostatnie wywołanie " + sinceText(view.now - *view.webhook->lastCall) +
                    " temu (" + shortTime(*view.webhook->lastCall, view.now, offset) + ")";
        else
            html += "jeszcze żadnego wywołania od startu serwera (" +
                    sinceText(view.now - view.webhook->watchedSince) + " temu)";
        html += "</dd>";
    }
    // The first number is the sum and the second a part of it: 90 on time and 10 late read "100
    // (po terminie 10)".
    html += "<dt>zgłoszenia HTTPS od startu bazy</dt><dd>" +
            number(recent.storedOnTime + recent.storedLate) + " (po terminie " +
            number(recent.storedLate) + ")</dd>";
    html += "<dt>wersja</dt><dd>zglos-serwer " + htmlEscaped(view.version) + "</dd></dl>";
    return html;
}

// Each witness: what it cosigned last and when, its last failure, its alarm.
std::string witnesses(const StatusView &view)
{
    // Without witnesses the whole section is left out, heading included.
    if (view.witnesses.empty())
        return {};
    int offset = pageOffset(view);
    std::string rows;
    for (const WitnessFigures &witness : view.witnesses) {
        // The class colours the row's cells red through the style sheet. This piece ends inside
        // the opened second cell, which the next one fills.
        rows += std::string("<tr") + (witness.alarm.empty() ? "" : " class=\"alarm\"") + "><td>" +
                htmlEscaped(witness.name) + "<br><span class=\"note\">" + htmlEscaped(witness.url) +
                "</span></td><td class=\"n\">";
        // Either branch fills two cells, size and time, and carries the boundary between them in
        // its text; a change to one must keep the column count of the other. A size of 0 with a
        // time set still counts as a cosignature.
        rows += witness.cosignedSize > 0 || witness.cosignedAt > 0
                    ? number(static_cast<std::int64_t>(witness.cosignedSize)) + "</td><td>" +
                          shortTime(witness.cosignedAt * 1'000'000, view.now, offset)
                    : std::string("—</td><td>jeszcze nic od startu serwera");
        rows += "</td><td>";
        // An alarm takes the cell even when there is an error as well, so the graver of the two is
        // what is read.
        if (!witness.alarm.empty())
            rows += "<strong>ALARM:</strong> " + htmlEscaped(witness.alarm);
        else if (!witness.error.empty())
            rows += htmlEscaped(witness.error) + " (" +
                    shortTime(witness.errorAt * 1'000'000, view.now, offset) + ")";
        else
            rows += "—";
        rows += "</td></tr>";
    }
    return "<h2>Świadkowie</h2><div class=\"scroll\"><table id=\"witnesses\"><thead><tr>"
           "<th>świadek</th><th class=\"n\">ostatni kontrasygnowany rozmiar</th>"
           "<th>czas kontrasygnaty</th><th>ostatni błąd</th></tr></thead><tbody>" +
           rows + "</tbody></table></div>";
}

} // namespace

std::string renderStatusPage(const StatusView &view)
{
    // Needed before any markup, since the title in the page's head already carries the number of
    // problems; with two of them a browser tab reads "zglos-serwer: UWAGA (2)".
    std::vector<std::string> problems = statusProblems(view);
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"pl\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta http-equiv=\"refresh\" content=\"" +
        number(pageRefreshSeconds) + "\"><title>" +
        (problems.empty()
             ? std::string("zglos-serwer: w porządku")
             : "zglos-serwer: UWAGA (" + number(static_cast<std::int64_t>(problems.size())) + ")") +
        "</title><style>" + styleSheet + "</style></head><body>";
    html += header(view, problems);
    // The checkpoint comes first, right under the banner. Sections that returned an empty string
    // leave no trace here, so no separators or wrappers need to be taken care of.
    html += "<main>" + checkpointNote(view) + counts(view) + chart(view) + lastReports(view) +
            errors(view) + witnesses(view) + facts(view) + "</main></body></html>\n";
    return html;
}

} // namespace server
