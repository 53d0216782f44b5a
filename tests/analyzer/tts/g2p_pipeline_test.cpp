#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analyzer/tts/g2p.h"
#include "analyzer/tts/text.h"

namespace g2p_pipeline_test {

namespace g2p = analyzer::tts::g2p;
namespace text = analyzer::tts::text;

// The phonemes of one span, cut by character positions.
std::string span_text(const g2p::Phonemized& p, const g2p::WordSpan& w) {
  return text::encode(text::decode(p.phonemes).substr(w.start, w.end - w.start));
}

TEST(Phonemize, FunctionWordsAndSpans) {
  auto p = g2p::phonemize("I read it.");
  EXPECT_EQ(p.phonemes, "I ɹˈid ɪt.");
  ASSERT_EQ(p.words.size(), 3u);
  EXPECT_EQ(p.words[0], (g2p::WordSpan{"I", 0, 1}));
  EXPECT_EQ(p.words[1], (g2p::WordSpan{"read", 2, 6}));
  EXPECT_EQ(p.words[2], (g2p::WordSpan{"it", 7, 9}));
}

TEST(Phonemize, SpansCountCharactersNotBytes) {
  auto p = g2p::phonemize("the cat");
  ASSERT_EQ(p.words.size(), 2u);
  EXPECT_EQ(p.words[1].start, 3u);  // "ðə " is three characters and five bytes
  EXPECT_EQ(span_text(p, p.words[1]), g2p::word("cat"));
  EXPECT_EQ(p.words[1].end, text::length(p.phonemes));
}

// Sentences whose words were once lost: every written word keeps a span of
// its own, and accented letters sound as their base letters.
TEST(Phonemize, EveryWordOfTheseSentencesIsSpoken) {
  struct Case {
    const char* sentence;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Call 555-1234 at 7:45", {"Call", "555", "1234", "at", "7:45"}},
      {"it cost £20 and €5", {"it", "cost", "£20", "and", "€5"}},
      {"¥300, or 99¢.", {"¥300", "or", "99¢"}},
      {"a café résumé", {"a", "café", "résumé"}},
  };
  for (const auto& c : cases) {
    auto p = g2p::phonemize(c.sentence);
    std::vector<std::string> got;
    for (const auto& w : p.words) {
      got.push_back(w.text);
      EXPECT_LT(w.start, w.end) << c.sentence << ": " << w.text;
    }
    EXPECT_EQ(got, c.words) << c.sentence;
  }
  auto p = g2p::phonemize("Call 555-1234 at 7:45");
  ASSERT_EQ(p.words.size(), 5u);
  EXPECT_EQ(span_text(p, p.words[4]), g2p::word("seven") + " " + g2p::word("forty") + " " + g2p::word("five"));
  EXPECT_EQ(span_text(p, p.words[1]), g2p::word("five") + " " + g2p::word("five") + " " + g2p::word("five"));
  p = g2p::phonemize("it cost £20");
  ASSERT_EQ(p.words.size(), 3u);
  EXPECT_EQ(span_text(p, p.words[2]), g2p::word("twenty") + " " + g2p::word("pounds"));

  EXPECT_EQ(g2p::word("café"), g2p::word("cafe"));
  EXPECT_EQ(g2p::word("Café"), g2p::word("cafe"));
  EXPECT_NE(g2p::word("café"), "kˈæf");
  EXPECT_EQ(g2p::word("naïve"), g2p::word("naive"));
  EXPECT_EQ(g2p::word("œuvre"), g2p::word("oeuvre"));
}

// Written forms that were sounded letter by letter, or not at all, are read
// as the words they stand for; résumé with its accents is the noun, not the
// verb resume.
TEST(Phonemize, UnitsAbbreviationsTimesChordsAndFractionsAreReadAsWords) {
  auto say = [](std::initializer_list<const char*> words) {
    std::string out;
    for (const char* w : words) out += (out.empty() ? "" : " ") + g2p::word(w);
    return out;
  };
  EXPECT_EQ(g2p::phonemize("10km").phonemes, say({"ten", "kilometres"}));
  EXPECT_EQ(g2p::phonemize("a 5kg bag").phonemes, say({"a", "five", "kilograms", "bag"}));
  EXPECT_EQ(g2p::phonemize("120 bpm").phonemes, say({"one", "hundred", "twenty", "beats", "per", "minute"}));
  EXPECT_EQ(g2p::phonemize("in C#m").phonemes, say({"in", "c.", "sharp", "minor"}));
  EXPECT_EQ(g2p::word("c."), "sˈi");
  auto eg = g2p::phonemize("e.g. this, i.e. that");
  EXPECT_EQ(eg.phonemes, say({"for", "example", "this"}) + ", " + say({"that", "is", "that"}));
  ASSERT_EQ(eg.words.size(), 4u);
  EXPECT_EQ(eg.words[0].text, "e.g.");
  EXPECT_EQ(eg.words[2].text, "i.e.");
  // The sentence splitter ends a sentence after "e.g.": there it is the last word.
  EXPECT_EQ(g2p::phonemize("e.g.").phonemes, say({"for", "example"}) + ".");
  EXPECT_EQ(g2p::phonemize("at 10am").phonemes, "æt " + g2p::word("ten") + " ˈA ˈɛm");
  EXPECT_EQ(g2p::phonemize("at 10pm").phonemes, "æt " + g2p::word("ten") + " pˈi ˈɛm");
  EXPECT_EQ(g2p::phonemize("at 9 a.m. sharp").phonemes, "æt " + say({"nine"}) + " ˈA ˈɛm " + say({"sharp"}));
  EXPECT_EQ(g2p::phonemize("\u00BD cup").phonemes, say({"one", "half", "cup"}));
  EXPECT_EQ(g2p::word("r\u00E9sum\u00E9"), "ɹˈɛzəmˌA");
  EXPECT_EQ(g2p::word("R\u00E9sum\u00E9s"), "ɹˈɛzəmˌAz");
  EXPECT_NE(g2p::word("r\u00E9sum\u00E9"), g2p::word("resume"));
}

// A minus that stands alone before a number is said, between two numbers
// too; before, "5 - 3 = 2" read "five three equals two" and "- 1" read
// "one". A dash between words stays silent.
TEST(Phonemize, ALoneMinusBeforeANumberIsSaid) {
  struct Case {
    const char* written;
    const char* said;
  };
  const Case cases[] = {
      {"5 - 3 = 2", "five minus three equals two"},
      {"- 1", "minus one"},
      {"it is \u2212 4 now", "it is minus four now"},
      {"7 - -2", "seven minus minus two"},
      {"a - b", "a b"},
      {"wait -", "wait"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g2p::phonemize(c.written).phonemes, g2p::phonemize(c.said).phonemes) << c.written;
  }
  auto p = g2p::phonemize("5 - 3");
  ASSERT_EQ(p.words.size(), 3u);
  EXPECT_EQ(p.words[1].text, "-");
}

TEST(Text, FoldsLatinLettersToTheirBase) {
  EXPECT_EQ(text::fold_latin("café résumé naïve"), "cafe resume naive");
  EXPECT_EQ(text::fold_latin("ÀÉÎÕÜÇÑ àéîõüçñÿ"), "AEIOUCN aeioucny");
  EXPECT_EQ(text::fold_latin("Łódź Škoda Ærø Œuvre straße Ĳssel"), "Lodz Skoda AEro OEuvre strasse IJssel");
  // Letters of their own and other scripts stay.
  EXPECT_EQ(text::fold_latin("ðþŋ × ÷ ĸ Ωμ кот"), "ðþŋ × ÷ ĸ Ωμ кот");
}

TEST(Phonemize, TheBeforeAVowel) {
  EXPECT_EQ(g2p::phonemize("the apple").phonemes.rfind("ði ", 0), 0u);
  EXPECT_EQ(g2p::phonemize("The car").phonemes.rfind("ðə ", 0), 0u);
  EXPECT_EQ(g2p::phonemize("the, apple").phonemes.rfind("ði,", 0), 0u);
  EXPECT_EQ(g2p::phonemize("the \"end\"").phonemes.rfind("ði \"", 0), 0u);
}

TEST(Phonemize, Quotes) {
  auto p = g2p::phonemize("he said \"stop\" now");
  std::string stop = g2p::word("stop");
  EXPECT_EQ(p.phonemes, "hi " + g2p::word("said") + " \"" + stop + "\" " + g2p::word("now"));
  ASSERT_EQ(p.words.size(), 4u);
  EXPECT_EQ(span_text(p, p.words[2]), stop);
  EXPECT_EQ(g2p::phonemize("\"hi\" (he said) \u2014 ok!").phonemes,
            "\"" + g2p::word("hi") + "\" (hi " + g2p::word("said") + ") \u2014 " + g2p::word("ok") + "!");
}

TEST(Phonemize, AbbreviationsWithAFullStop) {
  auto p = g2p::phonemize("Dr. Smith");
  ASSERT_EQ(p.words.size(), 2u);
  EXPECT_EQ(p.words[0].text, "Dr.");
  EXPECT_EQ(span_text(p, p.words[0]), g2p::word("doctor"));
  // The last piece of the text is not expanded this way.
  auto q = g2p::phonemize("ask Dr.");
  ASSERT_EQ(q.words.size(), 2u);
  EXPECT_EQ(q.words[1].text, "Dr");
  EXPECT_EQ(q.phonemes.back(), '.');
  EXPECT_NE(span_text(q, q.words[1]), g2p::word("doctor"));
  // After a number a unit's full stop is no abbreviation's ("ft." is feet,
  // not "featuring").
  auto tall = g2p::phonemize("6 ft. tall, ft. Bob");
  EXPECT_EQ(tall.phonemes, g2p::word("six") + " " + g2p::word("feet") + ". " + g2p::word("tall") + ", " +
                               g2p::word("featuring") + " " + g2p::word("bob"));
}

TEST(Phonemize, Acronyms) {
  ASSERT_TRUE(g2p::cmu("nasa"));
  EXPECT_EQ(g2p::word("NASA"), g2p::arpabet_to_kokoro(text::split_space(*g2p::cmu("nasa"))));
  ASSERT_FALSE(g2p::cmu("zqx"));
  EXPECT_EQ(g2p::word("ZQX"), "zˌikjˌuˈɛks");  // spelled; only the last letter keeps primary stress
  EXPECT_EQ(g2p::word("B"), g2p::word("b"));
  EXPECT_EQ(g2p::word("PLANET"), g2p::word("planet"));  // six letters: a word, not an acronym
  EXPECT_EQ(g2p::word("'cat'"), g2p::word("cat"));
  EXPECT_EQ(g2p::word("dogs'"), g2p::arpabet_to_kokoro(*g2p::lookup_arpa("dogs'")));
  EXPECT_EQ(g2p::word("'''"), "");
  EXPECT_EQ(g2p::word("q"), g2p::arpabet_to_kokoro(g2p::spell("q")));
}

TEST(Phonemize, ArpabetToKokoro) {
  struct Case {
    g2p::Phones phones;
    const char* kokoro;
  };
  const Case cases[] = {
      {{"B", "EH1", "T", "ER0"}, "bˈɛɾəɹ"},         // flap between vowels
      {{"B", "AH1", "T", "AH0", "N"}, "bˈʌtən"},    // no flap before a final AH N
      {{"AH0", "T", "AE1", "K"}, "ətˈæk"},          // no flap before a stressed vowel
      {{"P", "AA1", "R", "T", "IY0"}, "pˈɑɹɾi"},    // after R after a vowel
      {{"T", "IY0"}, "ti"},                         // never the first phone
      {{"HH", "ER1", "CH", "ER0", "ZH", "UH2"}, "hˈɜɹʧəɹʒˌʊ"},
      {{"XX", "K"}, "k"},
  };
  for (const auto& c : cases) EXPECT_EQ(g2p::arpabet_to_kokoro(c.phones), c.kokoro) << c.kokoro;
  EXPECT_EQ(g2p::vowel_symbol("QQ", 1), std::nullopt);
  EXPECT_EQ(g2p::consonant_symbol("AA"), std::nullopt);
}

TEST(Sentences, SplitsWhereASentenceEnds) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V sentences;
  };
  const Case cases[] = {
      {"Mr. Smith arrived. He sat.", {"Mr. Smith arrived.", "He sat."}},
      {"J. R. wrote it", {"J. R. wrote it"}},
      {"e.g. this breaks", {"e.g.", "this breaks"}},
      // An abbreviation that usually closes its sentence does so before a capital.
      {"Drums, bass, etc. Then vocals.", {"Drums, bass, etc.", "Then vocals."}},
      {"Keys, pads etc. More later", {"Keys, pads etc.", "More later"}},
      {"John Smith Jr. He sang.", {"John Smith Jr.", "He sang."}},
      {"Synths etc. and drums", {"Synths etc. and drums"}},
      // Inside a name "Jr." goes on.
      {"King Jr. Day is a holiday.", {"King Jr. Day is a holiday."}},
      {"Lincoln Jr. High School", {"Lincoln Jr. High School"}},
      {"the Connick Jr. Trio played", {"the Connick Jr. Trio played"}},
      {"Davis Jr. Band. Then", {"Davis Jr. Band.", "Then"}},
      {"Mr. Smith sang", {"Mr. Smith sang"}},
      {"3.14 is pi", {"3.14 is pi"}},
      {"one\ntwo", {"one", "two"}},
      {"Wow!!\" he said", {"Wow!!\"", "he said"}},
      {"Really?! Yes...", {"Really?!", "Yes\u2026"}},
      {"  \n \n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(g2p::sentences(c.text), c.sentences) << c.text;
}

// "Jr." or "Sr." inside a name is read as the word, as one sentence, the
// name going on.
TEST(Sentences, JuniorInsideANameIsReadAsAWord) {
  struct Case {
    const char* name;
    const char* abbreviated;
    const char* word;
  };
  const Case cases[] = {{"King Jr. Day", "Jr.", "junior"},
                        {"Lincoln Jr. High School", "Jr.", "junior"},
                        {"Connick Jr. Trio", "Jr.", "junior"},
                        {"Sammy Davis Jr. Band", "Jr.", "junior"},
                        {"Ken Griffey Jr. Field", "Jr.", "junior"},
                        {"Ken Griffey Sr. Field", "Sr.", "senior"},
                        {"the Bush Sr. Library", "Sr.", "senior"}};
  for (const auto& c : cases) {
    const auto s = g2p::sentences(c.name);
    ASSERT_EQ(s.size(), 1u) << c.name;
    std::string spelled = c.name;
    spelled.replace(spelled.find(c.abbreviated), 3, c.word);
    EXPECT_EQ(g2p::phonemize(s[0]).phonemes, g2p::phonemize(spelled).phonemes) << c.name;
  }
}

// "Jr." or "Sr." ending a sentence, whether the text ends there or another
// sentence follows, is read as the word with the sentence's full stop.
TEST(Sentences, JuniorEndingASentenceIsReadAsAWord) {
  struct Case {
    const char* text;
    std::vector<std::string> spelled;  // each sentence with the word written out
  };
  const Case cases[] = {
      {"I met Sammy Davis Jr.", {"I met Sammy Davis junior."}},
      {"I met Sammy Davis Jr. He recorded it.", {"I met Sammy Davis junior.", "He recorded it."}},
      {"It was sung by Hale JR.", {"It was sung by Hale junior."}},
      {"Was it Davis Jr.?", {"Was it Davis junior?"}},
      {"John Smith Sr. He recorded it.", {"John Smith senior.", "He recorded it."}},
      {"I met John Smith Sr.", {"I met John Smith senior."}},
      {"Was it Smith Sr.?", {"Was it Smith senior?"}},
      {"John Smith Sr. She sang it.", {"John Smith senior.", "She sang it."}},
      {"John Smith Sr. They loved it.", {"John Smith senior.", "They loved it."}},
      {"John Smith Sr. Later it became a hit.", {"John Smith senior.", "Later it became a hit."}},
      {"John Smith Sr. My father loved it.", {"John Smith senior.", "My father loved it."}},
      {"John Smith Sr. Everyone knows it.", {"John Smith senior.", "Everyone knows it."}},
      {"Danny Walker Jr. Everyone knows it.", {"Danny Walker junior.", "Everyone knows it."}},
      {"Danny Walker Jr. My father loved it.", {"Danny Walker junior.", "My father loved it."}},
      {"Henry Collins Jr. Later it became a hit.", {"Henry Collins junior.", "Later it became a hit."}},
  };
  for (const auto& c : cases) {
    const auto s = g2p::sentences(c.text);
    ASSERT_EQ(s.size(), c.spelled.size()) << c.text;
    for (std::size_t k = 0; k < s.size(); ++k)
      EXPECT_EQ(g2p::phonemize(s[k]).phonemes, g2p::phonemize(c.spelled[k]).phonemes) << c.text;
  }
  // A word that is also an abbreviation is the word at the end.
  EXPECT_EQ(g2p::phonemize("The answer is no.").phonemes, g2p::phonemize("The answer is no").phonemes + ".");
}

// An abbreviation that is also a word, or that has another reading, is
// expanded only where its use needs what follows (a number or a name);
// elsewhere it is the word, and its full stop ends the sentence.
TEST(Sentences, AbbreviationsOnlyWhereTheirUseFollows) {
  struct Case {
    const char* text;
    std::vector<std::string> spelled;
  };
  const Case cases[] = {
      {"I said no. Then she walked away.", {"I said no.", "Then she walked away."}},
      {"Track No. 5 is next.", {"Track number 5 is next."}},
      {"We played no. 12 twice.", {"We played number 12 twice."}},
      {"He is six ft. tall.", {"He is six feet tall."}},
      {"It is one ft. wide.", {"It is one foot wide."}},
      {"A remix ft. Bob Lee.", {"A remix featuring Bob Lee."}},
      {"That was quite a feat. We left.", {"That was quite a feat.", "We left."}},
      {"It was a feat. Then we left.", {"It was a feat.", "Then we left."}},
      {"They live on Main St. near the park.", {"They live on Main street near the park."}},
      {"He lived on Main St. Then he moved.", {"He lived on Main street.", "Then he moved."}},
      {"We flew to St. Louis.", {"We flew to saint Louis."}},
  };
  for (const auto& c : cases) {
    const auto s = g2p::sentences(c.text);
    ASSERT_EQ(s.size(), c.spelled.size()) << c.text;
    for (std::size_t k = 0; k < s.size(); ++k)
      EXPECT_EQ(g2p::phonemize(s[k]).phonemes, g2p::phonemize(c.spelled[k]).phonemes) << c.text;
  }
}

TEST(SplitLong, CutsAfterMarksAtSpacesOrHard) {
  // Words of nine characters and a space: 1000 characters.
  g2p::Phonemized p;
  std::u32string chars;
  for (int i = 0; i < 100; ++i) {
    std::size_t start = chars.size();
    chars += U"abcdefghi";
    p.words.push_back({"w" + std::to_string(i), start, chars.size()});
    chars += U' ';
  }
  chars.pop_back();
  chars.push_back(U'j');
  p.words.back().end = chars.size();

  struct Case {
    std::size_t mark;  // where a comma replaces a space, or 0
    std::size_t first_end;
  };
  // A mark beyond the first third of the window ends the piece (the mark
  // kept); one inside the first third does not, and the last space does.
  const Case cases[] = {{299, 300}, {139, 140}, {129, 399}, {0, 399}};
  for (const auto& c : cases) {
    g2p::Phonemized q = p;
    std::u32string cs = chars;
    if (c.mark) cs[c.mark] = U',';
    q.phonemes = text::encode(cs);
    auto pieces = g2p::split_long(q, 400);
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(text::length(pieces[0].phonemes), c.first_end) << c.mark;
    std::size_t words = 0;
    for (const auto& piece : pieces) {
      EXPECT_LE(text::length(piece.phonemes), 400u);
      for (const auto& w : piece.words) EXPECT_EQ(span_text(piece, w), w.text == "w99" ? "abcdefghij" : "abcdefghi");
      words += piece.words.size();
    }
    // Cuts fall on spaces or after marks, so no word is lost.
    EXPECT_EQ(words, 100u) << c.mark;
  }

  // Nothing to cut at: hard cuts at 400, and a word cut in two is lost.
  g2p::Phonemized solid{std::string(1000, 'x'), {{"a", 0, 10}, {"b", 395, 405}, {"c", 990, 1000}}};
  auto pieces = g2p::split_long(solid, 400);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].phonemes.size(), 400u);
  EXPECT_EQ(pieces[1].phonemes.size(), 400u);
  EXPECT_EQ(pieces[2].phonemes.size(), 200u);
  EXPECT_EQ(pieces[0].words, (std::vector<g2p::WordSpan>{{"a", 0, 10}}));
  EXPECT_TRUE(pieces[1].words.empty());
  EXPECT_EQ(pieces[2].words, (std::vector<g2p::WordSpan>{{"c", 190, 200}}));

  g2p::Phonemized short_one{"ab cd", {{"x", 0, 2}}};
  auto same = g2p::split_long(short_one, 400);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].words, short_one.words);
}

}  // namespace g2p_pipeline_test
