// Build-time tool: turns the CMU-format pronouncing dictionary into the
// analyzer's built-in dictionary and writes it as C++ source holding one raw
// DEFLATE stream.
//
//   convert DICT.TXT OUT.CPP
//
// Kept: lower-cased words of a-z, apostrophe, hyphen and full stop whose
// phones are the 39 ARPAbet phones with a stress digit on every vowel and on
// no consonant; one pronunciation per word (the first such listed); lines
// "word PH ON ES" sorted by bytes, each ended by a line feed.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <zlib.h>

namespace {

const std::set<std::string_view> kVowels = {"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER",
                                            "EY", "IH", "IY", "OW", "OY", "UH", "UW"};
const std::set<std::string_view> kConsonants = {"B", "CH", "D",  "DH", "F", "G", "HH", "JH",
                                                "K", "L",  "M",  "N",  "NG", "P", "R", "S",
                                                "SH", "T", "TH", "V",  "W", "Y", "Z", "ZH"};

bool good_word(const std::string& w) {
  if (w.empty()) return false;
  for (char c : w)
    if (!((c >= 'a' && c <= 'z') || c == '\'' || c == '-' || c == '.')) return false;
  return true;
}

// The phones joined by single spaces, or empty when one is not allowed.
std::string good_phones(std::string_view text) {
  std::string out;
  std::istringstream in{std::string(text)};
  std::string p;
  while (in >> p) {
    bool ok = false;
    if (!p.empty() && p.back() >= '0' && p.back() <= '2')
      ok = kVowels.count(std::string_view(p).substr(0, p.size() - 1)) > 0;
    else
      ok = kConsonants.count(p) > 0;
    if (!ok) return {};
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string deflate_raw(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: convert DICT.TXT OUT.CPP\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  std::unordered_set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto sep = line.find("  ");
    if (sep == std::string::npos) continue;
    std::string word = line.substr(0, sep);
    // "WORD(1)" is a further pronunciation of WORD.
    if (word.size() > 3 && word.back() == ')') {
      auto open = word.rfind('(');
      if (open != std::string::npos && open > 0) word.resize(open);
    }
    for (char& c : word)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!good_word(word) || seen.count(word)) continue;
    std::string phones = good_phones(std::string_view(line).substr(sep + 2));
    if (phones.empty()) continue;
    seen.insert(word);
    entries.emplace_back(std::move(word), std::move(phones));
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const auto& [w, p] : entries) text += w + ' ' + p + '\n';
  std::string packed = deflate_raw(text);
  if (entries.empty() || packed.empty()) {
    std::cerr << "no dictionary could be made from " << argv[1] << "\n";
    return 1;
  }

  std::string src =
      "// Generated at build time from the pronouncing dictionary; do not edit.\n"
      "#include <cstddef>\n\n"
      "namespace analyzer::tts::g2p {\n\n"
      "extern const char kDictionaryStream[];\n"
      "extern const std::size_t kDictionaryStreamSize;\n\n"
      "const char kDictionaryStream[] =\n\"";
  char esc[8];
  size_t col = 0;
  for (unsigned char c : packed) {
    if (col >= 120) {
      src += "\"\n\"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      src += static_cast<char>(c);
      ++col;
    } else {
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      src += esc;
      col += 4;
    }
  }
  src += "\";\nconst std::size_t kDictionaryStreamSize = " + std::to_string(packed.size()) +
         ";\n\n}  // namespace analyzer::tts::g2p\n";

  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src;
    if (!out) {
      std::cerr << "cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::cerr << "cannot move " << tmp << " to " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
