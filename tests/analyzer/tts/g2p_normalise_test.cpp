#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analyzer/tts/g2p.h"

namespace g2p_normalise_test {

namespace g2p = analyzer::tts::g2p;

// Each token of written words read one after the other, as "written=spoken".
std::vector<std::string> core_run(const std::vector<std::string>& words) {
  std::vector<g2p::Tok> toks;
  for (const auto& w : words) g2p::spoken_core(w, toks);
  std::vector<std::string> out;
  for (const auto& t : toks) {
    std::string s = t.text + "=";
    for (std::size_t i = 0; i < t.spoken.size(); ++i) s += (i ? " " : "") + t.spoken[i];
    out.push_back(s);
  }
  return out;
}

// Each token of one written word, as "written=spoken words".
std::vector<std::string> core(const std::string& word) { return core_run({word}); }

TEST(SpokenWords, WholeWords) {
  struct Case {
    const char* written;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"$5", {"$5=five dollars"}},
      {"$1", {"$1=one dollar"}},
      {"$1.00", {"$1.00=one dollar"}},
      {"$2.50", {"$2.50=two dollars fifty cents"}},
      {"$0.99", {"$0.99=zero dollars ninety nine cents"}},
      {"$0.01", {"$0.01=zero dollars one cent"}},
      {"$3.5", {"$3.5=three point five dollars"}},
      {"$1,200", {"$1,200=one thousand two hundred dollars"}},
      {"$1k", {"$1k=one thousand dollars"}},
      {"$2.5m", {"$2.5m=two point five million dollars"}},
      {"$1K", {"$1K=one thousand dollars"}},
      {"-5", {"-=minus", "5=five"}},
      {"&", {"&=and"}},
      {"#", {"#=number"}},
      {"rock-and-roll", {"rock=rock", "and=and", "roll=roll"}},
      {"1990-1995", {"1990=nineteen ninety", "-=to", "1995=nineteen ninety five"}},
      {"mp3", {"mp=mp", "3=three"}},
      {"R2-D2", {"R=R", "2=two", "D=D", "2=two"}},
      {"AT&T", {"AT&T=ATT"}},
      {"and/or", {"and=and", "or=or"}},
      {"café", {"café=café"}},
      {"don't", {"don't=don't"}},
      {"''", {}},
      {"", {}},
      {"!?", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(core(c.written), c.tokens) << c.written;
}

// Clock times, amounts in pounds, euros, yen and cents, and telephone
// numbers; the readings around them stay as they were.
TEST(SpokenWords, ClockTimesOtherCurrenciesAndTelephoneNumbers) {
  struct Case {
    const char* written;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"7:45", {"7:45=seven forty five"}},
      {"9:05", {"9:05=nine oh five"}},
      {"12:00", {"12:00=twelve o'clock"}},
      {"14:00", {"14:00=fourteen hundred"}},
      {"0:30", {"0:30=zero thirty"}},
      {"9:00-17:30", {"9:00=nine o'clock", "-=to", "17:30=seventeen thirty"}},
      {"£20", {"£20=twenty pounds"}},
      {"£1", {"£1=one pound"}},
      {"£2.50", {"£2.50=two pounds fifty pence"}},
      {"£0.01", {"£0.01=zero pounds one penny"}},
      {"£2k", {"£2k=two thousand pounds"}},
      {"€5", {"€5=five euros"}},
      {"€1.99", {"€1.99=one euro ninety nine cents"}},
      {"5€", {"5€=five euros"}},
      {"¥100", {"¥100=one hundred yen"}},
      {"¥2.5m", {"¥2.5m=two point five million yen"}},
      {"¢50", {"¢50=fifty cents"}},
      {"50¢", {"50¢=fifty cents"}},
      {"1¢", {"1¢=one cent"}},
      {"555-1234", {"555=five five five", "1234=one two three four"}},
      {"1-800-555-0199", {"1=one", "800=eight zero zero", "555=five five five", "0199=zero one nine nine"}},
      {"020-7946-0958", {"020=zero two zero", "7946=seven nine four six", "0958=zero nine five eight"}},
      // Not clock times or telephone numbers: ranges, and a date read as
      // before.
      {"1990-1995", {"1990=nineteen ninety", "-=to", "1995=nineteen ninety five"}},
      {"1234-5678", {"1234=twelve thirty four", "-=to", "5678=five thousand six hundred seventy eight"}},
      {"2024-05-01", {"2024=twenty twenty four", "05=zero five", "01=zero one"}},
      {"10-20", {"10=ten", "-=to", "20=twenty"}},
      {"25:00", {"25=twenty five", "00=zero zero"}},
      {"7:5", {"7=seven", "5=five"}},
      {"$5", {"$5=five dollars"}},
      {"€uro", {"€uro=uro"}},
  };
  for (const auto& c : cases) EXPECT_EQ(core(c.written), c.tokens) << c.written;
}

// Units, Latin abbreviations, am and pm after a number, chord names with a
// sharp or flat and vulgar fractions are said as words (before, "km", "kg",
// "bpm" and "C#m" were sounded as bare consonants, "e.g." as "eg", "10am" as
// the verb "am" and "½" not at all). Letters said by name are spoken as
// "a.", the dictionary's word for the letter.
TEST(SpokenWords, UnitsAbbreviationsTimesChordsAndFractions) {
  struct Case {
    std::vector<std::string> written;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {{"10km"}, {"10=ten", "km=kilometres"}},
      {{"1km"}, {"1=one", "km=kilometre"}},
      {{"1", "km"}, {"1=one", "km=kilometre"}},
      {{"5", "KG"}, {"5=five", "KG=kilograms"}},
      {{"44.1", "kHz"}, {"44.1=forty four point one", "kHz=kilo hertz"}},
      {{"120", "bpm"}, {"120=one hundred twenty", "bpm=beats per minute"}},
      {{"-6dB"}, {"-=minus", "6=six", "dB=decibels"}},
      {{"440Hz"}, {"440=four hundred forty", "Hz=hertz"}},
      {{"C#m"}, {"C#m=c. sharp minor"}},
      {{"F#m7"}, {"F#m7=f. sharp minor seven"}},
      {{"B\u266D"}, {"B\u266D=b. flat"}},
      {{"e.g"}, {"e.g=for example"}},
      {{"i.e"}, {"i.e=that is"}},
      {{"10am"}, {"10=ten", "am=a. m."}},
      {{"10", "PM"}, {"10=ten", "PM=p. m."}},
      {{"7:45pm"}, {"7=seven", "45=forty five", "pm=p. m."}},
      {{"p.m"}, {"p.m=p. m."}},
      {{"\u00BD"}, {"\u00BD=one half"}},
      {{"\u00BE"}, {"\u00BE=three quarters"}},
      {{"1\u00BD"}, {"1\u00BD=one and a half"}},
      {{"2\u2154"}, {"2\u2154=two and two thirds"}},
      // As they were: "am" after a word, a chord letter without a sharp or
      // flat, and letters that are no unit.
      {{"I", "am"}, {"I=I", "am=am"}},
      {{"Cm"}, {"Cm=Cm"}},
      {{"Km"}, {"Km=Km"}},
      {{"mm"}, {"mm=mm"}},
  };
  for (const auto& c : cases) EXPECT_EQ(core_run(c.written), c.tokens) << c.written.front();
}

// A sign, a separator or a symbol is said, never dropped: before, "-3%"
// lost its minus, "+3" and "1.000.000" were silent, "1/2" read "one two",
// "250 ms" read "miz", "°C" read "C", a chord with a flat written "b" or an
// extension read as letters, and addresses lost their "dot" and "at".
TEST(SpokenWords, SignsSeparatorsAndSymbolsAreSaid) {
  struct Case {
    std::vector<std::string> written;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {{"-3%"}, {"-=minus", "3%=three percent"}},
      {{"-0.5"}, {"-=minus", "0.5=zero point five"}},
      {{"-$5"}, {"-=minus", "$5=five dollars"}},
      {{"\u22122"}, {"\u2212=minus", "2=two"}},
      {{"+3", "dB"}, {"+=plus", "3=three", "dB=decibels"}},
      {{"3:30:15"}, {"3:30:15=three thirty fifteen"}},
      {{"1:02:03"}, {"1:02:03=one oh two oh three"}},
      {{"1.000.000"}, {"1.000.000=one million"}},
      {{"192.168.0.1"}, {"192.168.0.1=one hundred ninety two dot one hundred sixty eight dot zero dot one"}},
      {{"1\u20442"}, {"1\u20442=one half"}},
      {{"3\u20444"}, {"3\u20444=three quarters"}},
      {{"1/2", "of"}, {"1/2=one half", "of=of"}},
      {{"1/16"}, {"1/16=one sixteenth"}},
      {{"5$"}, {"5$=five dollars"}},
      {{"$"}, {"$=dollars"}},
      {{"\u00A3"}, {"\u00A3=pounds"}},
      {{"250", "ms"}, {"250=two hundred fifty", "ms=milliseconds"}},
      {{"250ms"}, {"250=two hundred fifty", "ms=milliseconds"}},
      {{"2", "hrs"}, {"2=two", "hrs=hours"}},
      {{"6", "ft"}, {"6=six", "ft=feet"}},
      {{"1", "ft"}, {"1=one", "ft=foot"}},
      {{"30", "sec"}, {"30=thirty", "sec=seconds"}},
      {{"5", "min"}, {"5=five", "min=minutes"}},
      {{"3", "mi"}, {"3=three", "mi=miles"}},
      {{"5", "lb"}, {"5=five", "lb=pounds"}},
      {{"\u00B0C"}, {"\u00B0C=degrees Celsius"}},
      {{"20\u00B0F"}, {"20=twenty", "\u00B0F=degrees Fahrenheit"}},
      {{"1\u00B0"}, {"1=one", "\u00B0=degree"}},
      {{"Bb"}, {"Bb=b. flat"}},
      {{"Ebm"}, {"Ebm=e. flat minor"}},
      {{"Cm7"}, {"Cm7=c. minor seven"}},
      {{"Gmaj7"}, {"Gmaj7=g. major seven"}},
      {{"A#dim"}, {"A#dim=a. sharp diminished"}},
      {{"Dsus4"}, {"Dsus4=d. sus four"}},
      {{"me@example.com"}, {"me=me", "@=at", "example=example", ".=dot", "com=com"}},
      {{"www.zelvo.io"}, {"www=www", ".=dot", "zelvo=zelvo", ".=dot", "io=io"}},
      // A range with its "to"; as they were: a metre, the verb "am", a name,
      // the units that are words of their own, initials and a decimal.
      {{"24/7"}, {"24=twenty four", "7=seven"}},
      {{"1/25"}, {"1=one", "/=over", "25=twenty five"}},
      {{"3/4"}, {"3=three", "4=four"}},
      {{"10-20"}, {"10=ten", "-=to", "20=twenty"}},
      {{"Am"}, {"Am=Am"}},
      {{"Amin"}, {"Amin=Amin"}},
      {{"a", "sec"}, {"a=a", "sec=sec"}},
      {{"min"}, {"min=min"}},
      {{"U.S.A"}, {"U.S.A=USA"}},
      {{"3.14"}, {"3.14=three point one four"}},
      {{".1.2"}, {"1=one", "2=two"}},
  };
  for (const auto& c : cases) EXPECT_EQ(core_run(c.written), c.tokens) << c.written.front();
}

// A decimal keeps its "point" wherever it stands: against a degree sign or
// a unit, after a letter, before a sign or a multiplier, with no digit
// before the point. Before, the point was dropped wherever the number was
// written against anything else ("36.6°C" read "thirty six six").
// Dotted groups that are no decimal, and a time before am or pm, read as
// they did.
TEST(SpokenWords, DecimalsKeepTheirPoint) {
  struct Case {
    std::vector<std::string> written;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {{"36.6\u00B0C"}, {"36.6=thirty six point six", "\u00B0C=degrees Celsius"}},
      {{"2.5\u00B0"}, {"2.5=two point five", "\u00B0=degrees"}},
      {{"-0.5\u00B0F"}, {"-=minus", "0.5=zero point five", "\u00B0F=degrees Fahrenheit"}},
      {{"v1.2"}, {"v=v", "1.2=one point two"}},
      {{"x1.5"}, {"x=x", "1.5=one point five"}},
      {{"1.5x"}, {"1.5=one point five", "x=x"}},
      {{"1.5k"}, {"1.5=one point five", "k=k"}},
      {{"1.5e3"}, {"1.5=one point five", "e=e", "3=three"}},
      {{"2.5ms"}, {"2.5=two point five", "ms=milliseconds"}},
      {{"-0.5dB"}, {"-=minus", "0.5=zero point five", "dB=decibels"}},
      {{"44.1kHz"}, {"44.1=forty four point one", "kHz=kilo hertz"}},
      {{"1.5kg"}, {"1.5=one point five", "kg=kilograms"}},
      {{"1.0km"}, {"1.0=one point zero", "km=kilometres"}},
      {{"1.5s"}, {"1.5=one point five", "s=s"}},
      {{"10.5-11.5kg"}, {"10.5=ten point five", "-=to", "11.5=eleven point five", "kg=kilograms"}},
      {{"ver1.5.zip"}, {"ver=ver", "1.5=one point five", ".=dot", "zip=zip"}},
      {{"2.5."}, {"2.5=two point five"}},
      // No digit before the point.
      {{".5"}, {".5=point five"}},
      {{"-.5"}, {"-=minus", ".5=point five"}},
      {{".5mm"}, {".5=point five", "mm=mm"}},
      {{".5", "ms"}, {".5=point five", "ms=milliseconds"}},
      {{"$.99"}, {"$.99=zero dollars ninety nine cents"}},
      {{"$.5"}, {"$.5=point five dollars"}},
      {{"-$.5"}, {"-=minus", "$.5=point five dollars"}},
      // Decimals said right (a range with its "to"), a time before am or pm, and
      // dotted groups that are no decimal.
      {{"98.6", "\u00B0F"}, {"98.6=ninety eight point six", "\u00B0F=degrees Fahrenheit"}},
      {{"2.5", "ms"}, {"2.5=two point five", "ms=milliseconds"}},
      {{"3.5%"}, {"3.5%=three point five percent"}},
      {{"1.5-2.5"}, {"1.5=one point five", "-=to", "2.5=two point five"}},
      {{"$2.5m"}, {"$2.5m=two point five million dollars"}},
      {{"3.30"}, {"3.30=three point three zero"}},
      {{"3.30pm"}, {"3=three", "30=thirty", "pm=p. m."}},
      {{"1.2.3"}, {"1.2.3=one dot two dot three"}},
      {{"12.05.2024"}, {"12.05.2024=twelve dot zero five dot twenty twenty four"}},
      {{".1.2"}, {"1=one", "2=two"}},
      {{"file1.txt"}, {"file=file", "1=one", ".=dot", "txt=txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(core_run(c.written), c.tokens) << c.written.front();
  // A decimal too long to read as a number is read digit group by group,
  // not looked at again whole for ever.
  const std::string huge = "4" + std::string(40, '3') + ".5";
  EXPECT_FALSE(core_run({huge}).empty());
  EXPECT_FALSE(core_run({"ret." + huge + "ro0f"}).empty());
}

// Numbers read with the value they are written with: thousands grouped by
// commas against a unit, an exponent's sign, plus or minus, amounts in
// billions, numbers past 64 bits and version numbers. Before, "1,234.5kg"
// read "one two hundred thirty four point five", the minus of "1.5e-3" and
// of "±5" was lost, "$1.5bn" read "dollars one point five b n", a number of
// 21 digits was silent and "v1.2.3" lost its points.
TEST(SpokenWords, NumbersAreReadWithTheirValue) {
  struct Case {
    std::vector<std::string> written;
    std::vector<std::string> tokens;
  };
  const std::string long_digits = "123456789012345678901";
  const std::string long_said =
      "one two three four five six seven eight nine zero one two three four five six seven eight nine zero one";
  const Case cases[] = {
      {{"1,234.5kg"}, {"1,234.5=one thousand two hundred thirty four point five", "kg=kilograms"}},
      {{"1,234.5", "kg"}, {"1,234.5=one thousand two hundred thirty four point five", "kg=kilograms"}},
      {{"1,234kg"}, {"1,234=one thousand two hundred thirty four", "kg=kilograms"}},
      {{"2,500.5ms"}, {"2,500.5=two thousand five hundred point five", "ms=milliseconds"}},
      {{"1,000,000Hz"}, {"1,000,000=one million", "Hz=hertz"}},
      {{"1.5e-3"}, {"1.5=one point five", "e=e", "-=minus", "3=three"}},
      {{"2.5E-4"}, {"2.5=two point five", "E=E", "-=minus", "4=four"}},
      {{"1e+6"}, {"1=one", "e=e", "+=plus", "6=six"}},
      {{"-1.5e-3"}, {"-=minus", "1.5=one point five", "e=e", "-=minus", "3=three"}},
      {{"\u00B15"}, {"\u00B1=plus or minus", "5=five"}},
      {{"\u00B10.5", "dB"}, {"\u00B1=plus or minus", "0.5=zero point five", "dB=decibels"}},
      {{"+/-5"}, {"+/-=plus or minus", "5=five"}},
      {{"5\u00B10.1"}, {"5=five", "\u00B1=plus or minus", "0.1=zero point one"}},
      {{"5+/-0.1"}, {"5=five", "+/-=plus or minus", "0.1=zero point one"}},
      {{"\u00B1"}, {"\u00B1=plus or minus"}},
      {{"$1.5bn"}, {"$1.5bn=one point five billion dollars"}},
      {{"$2B"}, {"$2B=two billion dollars"}},
      {{"$3b"}, {"$3b=three billion dollars"}},
      {{"\u00A31.5bn"}, {"\u00A31.5bn=one point five billion pounds"}},
      {{"Order", long_digits, "shipped"}, {"Order=Order", long_digits + "=" + long_said, "shipped=shipped"}},
      {{long_digits + ".5"}, {long_digits + ".5=" + long_said + " point five"}},
      {{"v1.2.3"}, {"v=v", "1.2.3=one dot two dot three"}},
      {{"v10.0.1-beta"}, {"v=v", "10.0.1=ten dot zero dot one", "beta=beta"}},
      // As they were: groups that are no thousands, an exponent with no sign.
      {{"1,234,56kg"}, {"1=one", "234=two hundred thirty four", "56=fifty six", "kg=kilograms"}},
      {{"1.5e3"}, {"1.5=one point five", "e=e", "3=three"}},
  };
  for (const auto& c : cases) EXPECT_EQ(core_run(c.written), c.tokens) << c.written.front();
}

// Two numbers joined by a hyphen are a range, said with "to", units or not;
// a slash beside a decimal, or where the two readings would run into one
// number, is said "over". Before, "3-5" read "three five", "3.5/5" read as
// 3.55, "1/3.5" as 13.5 and "1/25" as 125. Telephone numbers, dates, metres, "24/7" and
// unit fractions read as they did.
TEST(SpokenWords, NumbersJoinedByAHyphenOrASlashKeepTheirValue) {
  struct Case {
    std::vector<std::string> written;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {{"3-5", "bars"}, {"3=three", "-=to", "5=five", "bars=bars"}},
      {{"pages", "10-20"}, {"pages=pages", "10=ten", "-=to", "20=twenty"}},
      {{"1-2", "hours"}, {"1=one", "-=to", "2=two", "hours=hours"}},
      {{"1.5-2.5", "kHz"}, {"1.5=one point five", "-=to", "2.5=two point five", "kHz=kilo hertz"}},
      {{"40%-60%"}, {"40%=forty percent", "-=to", "60%=sixty percent"}},
      {{"1.5kHz-3kHz"}, {"1.5=one point five", "kHz=kilo hertz", "-=to", "3=three", "kHz=kilo hertz"}},
      {{"2020-2024"}, {"2020=twenty twenty", "-=to", "2024=twenty twenty four"}},
      {{"$5-$10"}, {"$5=five dollars", "-=to", "$10=ten dollars"}},
      {{"-5-5"}, {"-=minus", "5=five", "-=to", "5=five"}},
      {{"score", "3.5/5"}, {"score=score", "3.5=three point five", "/=over", "5=five"}},
      {{"1/3.5"}, {"1=one", "/=over", "3.5=three point five"}},
      {{"20/5"}, {"20=twenty", "/=over", "5=five"}},
      {{"100/3"}, {"100=one hundred", "/=over", "3=three"}},
      {{"3/45"}, {"3=three", "/=over", "45=forty five"}},
      {{"12/30"}, {"12=twelve", "/=over", "30=thirty"}},
      {{"20/30"}, {"20=twenty", "/=over", "30=thirty"}},
      // As they were: telephone numbers, dates, metres, "24/7", a unit
      // fraction, numbers with a leading zero and more than two numbers.
      {{"555-1234"}, {"555=five five five", "1234=one two three four"}},
      {{"2024-05-01"}, {"2024=twenty twenty four", "05=zero five", "01=zero one"}},
      {{"2024-05"}, {"2024=twenty twenty four", "05=zero five"}},
      {{"4/4"}, {"4=four", "4=four"}},
      {{"3/8"}, {"3=three", "8=eight"}},
      {{"12/8"}, {"12=twelve", "8=eight"}},
      {{"7/16"}, {"7=seven", "16=sixteen"}},
      {{"24/7"}, {"24=twenty four", "7=seven"}},
      {{"1/2"}, {"1/2=one half"}},
      {{"1-2-3"}, {"1=one", "2=two", "3=three"}},
      {{"R2-D2"}, {"R=R", "2=two", "D=D", "2=two"}},
  };
  for (const auto& c : cases) EXPECT_EQ(core_run(c.written), c.tokens) << c.written.back();
}

TEST(SpokenWords, TypographicCharacters) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"don\u2019t", "don't"},
      {"\u2018hi\u2019 \u00b4x\u02bc `y", "'hi' 'x' 'y"},
      {"\u201chi\u201d \u201e\u00abx\u00bb", "\"hi\" \"\"x\""},
      {"a--b", "a \u2014 b"},
      {"a\u2014b", "a \u2014 b"},
      {"a\u2015b", "a \u2014 b"},
      {"1\u20132", "1-2"},
      {"wait...", "wait\u2026"},
      {"....", "\u2026."},
      {"---", " \u2014 -"},
      {"a\tb\rc\nd\u2026", "a b c\nd\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(g2p::normalize_chars(c.in), c.out) << c.in;
}

TEST(SpokenWords, AbbreviationsAndSpelling) {
  EXPECT_EQ(g2p::abbreviation("Dr"), "doctor");
  EXPECT_EQ(g2p::abbreviation("ETC"), "et cetera");
  EXPECT_EQ(g2p::abbreviation("Dr."), std::nullopt);
  EXPECT_EQ(g2p::abbreviation("doctor"), std::nullopt);
  using V = std::vector<std::string>;
  EXPECT_EQ(g2p::spell("abc"), (V{"EY2", "B", "IY2", "S", "IY1"}));
  EXPECT_EQ(g2p::spell("Ab"), (V{"EY2", "B", "IY1"}));
  EXPECT_EQ(g2p::spell("w"), (V{"D", "AH1", "B", "AH0", "L", "Y", "UW0"}));
  EXPECT_EQ(g2p::spell(""), V{});
  EXPECT_EQ(g2p::spell("42"), V{});
}

}  // namespace g2p_normalise_test
