/*
 * Checks the JSON records of the wire in both directions: which request bodies decode and to what,
 * which are refused and how the error describes it, and the exact text that responses encode to.
 * One table also measures memory: the file replaces the global operator new and delete, these
 * count the bytes held, and the test compares the peak during one decode with the bound of its
 * row. The counters cover the whole test executable, so the measuring test takes a baseline first
 * and builds its body before that.
 */
#include "wire/payloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "wire/unicode_text.h"

namespace lumaglot {
namespace {

using Texts = std::vector<std::string>;

// Holds for every error description checked here, whatever bytes the body had: a description that
// quoted bad input raw could break the line or be invalid UTF-8 itself. The E2 80 A8 sequence is
// U+2028, a line separator that a search for \r and \n does not find.
void expectOneLineOfUTF8(const std::string& description) {
  EXPECT_TRUE(isValidUTF8(description)) << description;
  EXPECT_EQ(description.find_first_of("\r\n"), std::string::npos) << description;
  EXPECT_EQ(description.find("\xE2\x80\xA8"), std::string::npos) << description;
  EXPECT_FALSE(description.empty());
}

// --- reading TranslateRequestPayload

struct TranslateRead {
  const char* name;
  std::string body;
  TranslateRequestPayload expected;
};
class DecodeTranslateRequestReads : public testing::TestWithParam<TranslateRead> {};
TEST_P(DecodeTranslateRequestReads, TheRecord) {
  const TranslateRequestPayload payload = decodeTranslateRequest(GetParam().body);
  // Members are compared one by one, so a failure shows which one differs. The format member is
  // left to the DecodeFormat table.
  EXPECT_EQ(payload.texts, GetParam().expected.texts);
  EXPECT_EQ(payload.from, GetParam().expected.from);
  EXPECT_EQ(payload.to, GetParam().expected.to);
  EXPECT_EQ(payload.strategy, GetParam().expected.strategy);
}
// Decoding checks shape and not meaning: an empty "to" and a strategy named "x" both read. Names
// are case sensitive, so "Texts":5 is an unknown member and its type does not matter. EmbeddedNul
// passes a length of 3, since a std::string made from the bare literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Table, DecodeTranslateRequestReads, testing::Values(
    TranslateRead{"RequiredOnly", R"({"texts":["a"],"to":"ko"})", {{"a"}, std::nullopt, "ko", std::nullopt}},
    TranslateRead{"NullOptionals", R"({"texts":["a"],"to":"ko","from":null,"strategy":null})",
                  {{"a"}, std::nullopt, "ko", std::nullopt}},
    TranslateRead{"AllMembers", R"({"texts":["a","b"],"from":"en","to":"ko","strategy":"lowLatency"})",
                  {{"a", "b"}, "en", "ko", "lowLatency"}},
    TranslateRead{"EmptyList", R"({"texts":[],"to":"ko"})", {{}, std::nullopt, "ko", std::nullopt}},
    TranslateRead{"ExtraMemberIgnored", R"({"texts":["a"],"to":"ko","extra":{"x":1}})",
                  {{"a"}, std::nullopt, "ko", std::nullopt}},
    TranslateRead{"WrongCaseExtraIgnored", R"({"texts":["a"],"to":"ko","Texts":5,"From":1})",
                  {{"a"}, std::nullopt, "ko", std::nullopt}},
    TranslateRead{"MembersInAnyOrder", R"({"to":"ko","strategy":"x","texts":["a"],"from":"en"})",
                  {{"a"}, "en", "ko", "x"}},
    TranslateRead{"WhitespaceAroundTokens", " \n{ \"texts\" : [ \"a\" ] ,\r\n\t\"to\" : \"ko\" } \n",
                  {{"a"}, std::nullopt, "ko", std::nullopt}},
    TranslateRead{"EscapesAndUnicode", R"({"texts":["\u00e9\n\"\\\/","번역","\ud83d\ude00"],"to":"ko"})",
                  {{"é\n\"\\/", "번역", "\xF0\x9F\x98\x80"}, std::nullopt, "ko", std::nullopt}},
    TranslateRead{"EmbeddedNul", R"({"texts":["a\u0000b"],"to":""})",
                  {{std::string("a\0b", 3)}, std::nullopt, "", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure names the member that decided it (empty: the body as a whole).
struct Rejection {
  const char* name;
  std::string body;
  std::string member;
};
class DecodeTranslateRequestRejects : public testing::TestWithParam<Rejection> {};
TEST_P(DecodeTranslateRequestRejects, WithOneLineNamingTheFirstBadMember) {
  try {
    decodeTranslateRequest(GetParam().body);
    FAIL() << "decoded";
  } catch (const DecodeError& e) {
    const std::string description = e.what();
    expectOneLineOfUTF8(description);
    if (!GetParam().member.empty()) {
      // The name is searched with its quotes, because a short one such as to could turn up inside
      // other words of the description.
      EXPECT_NE(description.find("\"" + GetParam().member + "\""), std::string::npos) << description;
    }
  }
}
// The member named is the first bad one in the order texts, from, to, strategy, wherever it stands
// in the body. A required member that is absent counts as bad too: ToBeforeStrategy has a wrong
// strategy and no "to", and "to" is named.
INSTANTIATE_TEST_SUITE_P(Table, DecodeTranslateRequestRejects, testing::Values(
    Rejection{"NoTo", R"({"texts":["a"]})", "to"},
    Rejection{"NoTexts", R"({"to":"ko"})", "texts"},
    Rejection{"NullTexts", R"({"texts":null,"to":"ko"})", "texts"},
    Rejection{"NullTo", R"({"texts":["a"],"to":null})", "to"},
    Rejection{"TextsIsString", R"({"texts":"a","to":"ko"})", "texts"},
    Rejection{"TextsIsObject", R"({"texts":{"0":"a"},"to":"ko"})", "texts"},
    Rejection{"NumberInTexts", R"({"texts":["a",1],"to":"ko"})", "texts"},
    Rejection{"NullInTexts", R"({"texts":[null],"to":"ko"})", "texts"},
    Rejection{"NestedListInTexts", R"({"texts":[["a"]],"to":"ko"})", "texts"},
    Rejection{"ToIsNumber", R"({"texts":["a"],"to":5})", "to"},
    Rejection{"FromIsNumber", R"({"texts":["a"],"to":"ko","from":1})", "from"},
    Rejection{"StrategyIsBoolean", R"({"texts":["a"],"to":"ko","strategy":true})", "strategy"},
    Rejection{"CapitalisedTexts", R"({"Texts":["a"],"to":"ko"})", "texts"},
    Rejection{"FirstInTableOrderDecides", R"({"strategy":1,"to":5,"from":2,"texts":"a"})", "texts"},
    Rejection{"FromBeforeTo", R"({"to":5,"from":2,"texts":[]})", "from"},
    Rejection{"ToBeforeStrategy", R"({"strategy":1,"texts":[]})", "to"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies that no request record accepts.
struct BadBody {
  const char* name;
  std::string body;
};
class DecodeRejectsBody : public testing::TestWithParam<BadBody> {};
// ADD_FAILURE does not leave the test, so the second decoder is still tried when the first one
// wrongly accepts the body.
TEST_P(DecodeRejectsBody, ForBothRequestRecords) {
  try {
    decodeTranslateRequest(GetParam().body);
    ADD_FAILURE() << "decoded as TranslateRequestPayload";
  } catch (const DecodeError& e) {
    expectOneLineOfUTF8(e.what());
  }
  try {
    decodeNativeRequest(GetParam().body);
    ADD_FAILURE() << "decoded as NativeRequest";
  } catch (const DecodeError& e) {
    expectOneLineOfUTF8(e.what());
  }
}
// The rest of a valid request. A row puts one bad string in front of it, so that nothing else can
// be the reason for the refusal.
const std::string VALID_TAIL = R"(,"texts":["a"],"to":"ko"})";
// NativeRequest accepts even {}, so a row here has to be broken as JSON or be something other than
// an object; a missing member would not do. Bad UTF-8 is refused in ignored members as well: C0 AF
// is an overlong form, ED A0 80 an encoded surrogate, and E2 86 a character cut short.
INSTANTIATE_TEST_SUITE_P(Table, DecodeRejectsBody, testing::Values(
    BadBody{"Empty", ""},
    BadBody{"OnlyWhitespace", " \r\n"},
    BadBody{"Array", R"([{"texts":["a"],"to":"ko"}])"},
    BadBody{"BareString", R"("hello")"},
    BadBody{"Number", "42"},
    BadBody{"Null", "null"},
    BadBody{"Unterminated", R"({"texts":["a"],"to":"ko")"},
    BadBody{"TrailingGarbage", R"({"texts":["a"],"to":"ko"}x)"},
    BadBody{"TwoObjects", R"({"texts":["a"],"to":"ko"} {})"},
    BadBody{"TrailingComma", R"({"texts":["a"],"to":"ko",})"},
    BadBody{"SingleQuotes", R"({'texts':['a'],'to':'ko'})"},
    BadBody{"RawLineBreakInString", "{\"action\":\"a\nb\"" + VALID_TAIL},
    BadBody{"LoneSurrogateEscape", R"({"action":"\ud800")" + VALID_TAIL},
    BadBody{"InvalidByteInString", "{\"action\":\"\xFF\"" + VALID_TAIL},
    BadBody{"InvalidByteInIgnoredMember", "{\"extra\":\"\xC0\xAF\"" + VALID_TAIL},
    BadBody{"TruncatedCharacter", "{\"action\":\"\xE2\x86\"" + VALID_TAIL},
    BadBody{"EncodedSurrogate", "{\"action\":\"\xED\xA0\x80\"" + VALID_TAIL},
    BadBody{"LineSeparatorOutsideString", "{\xE2\x80\xA8\n\"texts\":[],\"to\":\"ko\"}"},
    BadBody{"InvalidByteOutsideString", "\xFF\xFE{}"},
    BadBody{"LongInvalidString", "{\"action\":\"" + std::string(100000, 'x') + "\x01\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeError, DescriptionStaysShortForHugeBadInput) {
  try {
    // The bad byte comes after a million good ones in the same string, so a description that
    // quoted the token being read would be about as long as the body.
    decodeNativeRequest("{\"action\":\"" + std::string(1000000, 'x') + "\xFF\"}");
    FAIL() << "decoded";
  } catch (const DecodeError& e) {
    EXPECT_LT(std::string(e.what()).size(), 1000u);
    expectOneLineOfUTF8(e.what());
  }
}

TEST(DecodeTranslateRequest, DuplicateMemberTakesTheLastValue) {
  // A repeated member is not an error: the later "ko" replaces "en".
  EXPECT_EQ(decodeTranslateRequest(R"({"texts":["a"],"to":"en","to":"ko"})").to, "ko");
}

// --- reading NativeRequest

struct NativeRead {
  const char* name;
  std::string body;
  NativeRequest expected;
};
// Keeps the rows below short, where most members are absent.
constexpr std::nullopt_t none = std::nullopt;
class DecodeNativeRequestReads : public testing::TestWithParam<NativeRead> {};
TEST_P(DecodeNativeRequestReads, TheRecord) {
  const NativeRequest request = decodeNativeRequest(GetParam().body);
  const NativeRequest& expected = GetParam().expected;
  // Each member is an optional, so these lines also tell an absent member from one that is present
  // but empty or false.
  EXPECT_EQ(request.action, expected.action);
  EXPECT_EQ(request.texts, expected.texts);
  EXPECT_EQ(request.from, expected.from);
  EXPECT_EQ(request.to, expected.to);
  EXPECT_EQ(request.strategy, expected.strategy);
  EXPECT_EQ(request.oneShot, expected.oneShot);
}
// No member is required, and null reads as absent. EmptyTexts needs Texts{} written out, since a
// bare {} would make an empty optional and the row would then expect no list at all.
INSTANTIATE_TEST_SUITE_P(Table, DecodeNativeRequestReads, testing::Values(
    NativeRead{"EmptyObject", "{}", {}},
    NativeRead{"HealthOnly", R"({"action":"health"})", {"health", none, none, none, none, none}},
    NativeRead{"AllNull",
               R"({"action":null,"texts":null,"from":null,"to":null,"strategy":null,"oneShot":null})", {}},
    NativeRead{"AllMembers",
               R"({"action":"translate","texts":["a"],"from":"en","to":"ko","strategy":"lowLatency","oneShot":true})",
               {"translate", Texts{"a"}, "en", "ko", "lowLatency", true}},
    NativeRead{"OneShotFalse", R"({"oneShot":false})", {none, none, none, none, none, false}},
    NativeRead{"EmptyTexts", R"({"texts":[]})", {none, Texts{}, none, none, none, none}},
    NativeRead{"ExtraMembersIgnored", R"({"to":"ko","id":7,"meta":[1,{"a":null}]})", {none, none, none, "ko", none, none}}),
    [](const auto& info) { return std::string(info.param.name); });

class DecodeNativeRequestRejects : public testing::TestWithParam<Rejection> {};
TEST_P(DecodeNativeRequestRejects, WithOneLineNamingTheFirstBadMember) {
  try {
    decodeNativeRequest(GetParam().body);
    FAIL() << "decoded";
  } catch (const DecodeError& e) {
    const std::string description = e.what();
    expectOneLineOfUTF8(description);
    // Every row of this table names a member, so there is no case for the body as a whole.
    EXPECT_NE(description.find("\"" + GetParam().member + "\""), std::string::npos) << description;
  }
}
// Types are not converted: "true" and 1 are both refused for oneShot. In the mixed rows the order
// of the record decides again, so a bad action is named before strategy and oneShot although it
// comes last in the body.
INSTANTIATE_TEST_SUITE_P(Table, DecodeNativeRequestRejects, testing::Values(
    Rejection{"OneShotString", R"({"oneShot":"true"})", "oneShot"},
    Rejection{"OneShotNumber", R"({"oneShot":1})", "oneShot"},
    Rejection{"ActionNumber", R"({"action":1})", "action"},
    Rejection{"TextsString", R"({"texts":"a"})", "texts"},
    Rejection{"BooleanInTexts", R"({"texts":["a",false]})", "texts"},
    Rejection{"ToArray", R"({"to":["ko"]})", "to"},
    Rejection{"FirstInTableOrderDecides", R"({"oneShot":1,"strategy":2,"action":3})", "action"},
    Rejection{"TextsBeforeFrom", R"({"from":1,"texts":[2]})", "texts"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the format member, read the same way by both request records

struct FormatRead {
  const char* name;
  std::string members;  // inserted into a valid request
  std::optional<std::string> format;
};
class DecodeFormat : public testing::TestWithParam<FormatRead> {};
TEST_P(DecodeFormat, IsAbsentTextOrHTML) {
  // The row's members start with their own comma and go between a valid request and its closing
  // brace, so the same body suits both decoders.
  EXPECT_EQ(decodeTranslateRequest(R"({"texts":["a"],"to":"ko")" + GetParam().members + "}").format,
            GetParam().format);
  EXPECT_EQ(decodeNativeRequest(R"({"texts":["a"],"to":"ko")" + GetParam().members + "}").format,
            GetParam().format);
}
// Null and absent read alike. A present value is kept as its string, and no default is filled in
// for a missing one.
INSTANTIATE_TEST_SUITE_P(Table, DecodeFormat, testing::Values(
    FormatRead{"Absent", "", std::nullopt},
    FormatRead{"Null", R"(,"format":null)", std::nullopt},
    FormatRead{"Text", R"(,"format":"text")", "text"},
    FormatRead{"HTML", R"(,"format":"html")", "html"}),
    [](const auto& info) { return std::string(info.param.name); });

class DecodeFormatRejects : public testing::TestWithParam<FormatRead> {};
TEST_P(DecodeFormatRejects, WithOneLineNamingTheMember) {
  // Both decoders must refuse the same body. ADD_FAILURE lets the loop go on to the second after
  // the first has accepted it.
  for (const bool native : {false, true}) {
    const std::string body = R"({"texts":["a"],"to":"ko")" + GetParam().members + "}";
    try {
      if (native) {
        decodeNativeRequest(body);
      } else {
        decodeTranslateRequest(body);
      }
      ADD_FAILURE() << "decoded " << body;
    } catch (const DecodeError& e) {
      const std::string description = e.what();
      expectOneLineOfUTF8(description);
      EXPECT_NE(description.find("\"format\""), std::string::npos) << description;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Table, DecodeFormatRejects, testing::Values(
    FormatRead{"OtherName", R"(,"format":"xml")", std::nullopt},
    FormatRead{"WrongCase", R"(,"format":"HTML")", std::nullopt},
    FormatRead{"Empty", R"(,"format":"")", std::nullopt},
    FormatRead{"Number", R"(,"format":1)", std::nullopt},
    FormatRead{"ControlCharacters", R"(,"format":"a\nb\u2028")", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });
// --- what reading may cost

// The bytes the test executable holds through operator new, and the most it
// held since the last reset; every allocation carries its size in front.
std::atomic<std::size_t> liveBytes{0};
// Both counters are initialised at compile time, so operator new can use them even for allocations
// made by static initialisers before main.
std::atomic<std::size_t> peakBytes{0};

// Lowers the peak to what is held now. Without it, the peak of an earlier row or of building the
// body would count against the next decode.
void resetPeak() { peakBytes = liveBytes.load(); }

// The HTTP body limit: the largest body a hostile client can send.
constexpr std::size_t BODY_BYTES = 4194304;
// Allowance for what does not grow with the body. A row bounded by this alone demands that a body
// of up to 4 MiB is decoded or refused in 64 KiB.
constexpr std::size_t SMALL = 65536;
// The library's lexer keeps the text read since the last string or number
// (for its error messages) and the string being read, each in a buffer that
// doubles: with the copy being filled, up to three times what it holds.
constexpr std::size_t LEXER_COPY = 3 * BODY_BYTES;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A body of about BODY_BYTES: head, then the piece as often as fits, then tail.
std::string filled(std::string_view head, std::string_view piece, std::string_view last, std::string_view tail) {
  // The last piece is passed separately because it has no trailing comma. The division rounds
  // down, so the body never exceeds the limit: for "[", "{},", "{}" and "]" it is (4194304 - 4) /
  // 3 = 1398100 pieces, which fills the limit exactly.
  const std::size_t times = (BODY_BYTES - head.size() - last.size() - tail.size()) / piece.size();
  return std::string(head) + repeated(piece, times) + std::string(last) + std::string(tail);
}

// Two bytes for each level: nested(2) is [[]], so a depth of BODY_BYTES / 2 fills a whole body.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct HostileBody {
  const char* name;
  // A function and not a string, so that each large body exists only while its own row runs.
  std::function<std::string()> body;
  bool reads;             // a valid request after all
  std::size_t mayCost;    // the most the reader may hold at once, in bytes
};
class DecodeHostileBody : public testing::TestWithParam<HostileBody> {};
TEST_P(DecodeHostileBody, CostsNoMoreThanItsBound) {
  // Built before the baseline is taken, so that the body's own bytes are not part of the cost.
  const std::string body = GetParam().body();
  resetPeak();
  const std::size_t before = liveBytes;
  bool read = false;
  try {
    // The payload lives only inside the try block. It is gone before the last check, which can
    // therefore expect the held bytes to be back at the baseline.
    const TranslateRequestPayload payload = decodeTranslateRequest(body);
    read = true;
  } catch (const DecodeError& e) {
    expectOneLineOfUTF8(e.what());
  }
  // The peak started at the baseline and can only rise, so this unsigned difference cannot wrap
  // around.
  const std::size_t cost = peakBytes - before;
  EXPECT_EQ(read, GetParam().reads);
  EXPECT_LE(cost, GetParam().mayCost) << "body of " << body.size() << " bytes";
  EXPECT_EQ(liveBytes.load(), before) << "the reader keeps nothing";
}
// Starts without a comma, unlike VALID_TAIL, because some rows repeat a piece that already ends in
// one.
const std::string REQUEST_TAIL = R"("texts":["a"],"to":"ko"})";
// The outer object is a level itself, so an ignored member may nest MAX_JSON_DEPTH - 1 arrays and
// no more. Rows with strings or numbers all along need only SMALL, since each one lets the lexer
// drop its kept text; "{}," never does. ManyEmptyTexts allows one std::string for every 3 body
// bytes, which a list that grew by doubling would exceed while it held the old and new storage
// together. ManyTextsThenANumber fails on its last element yet may cost only SMALL, so the
// elements have to be checked before they are stored.
INSTANTIATE_TEST_SUITE_P(Table, DecodeHostileBody, testing::Values(
    // Depth.
    HostileBody{"DeepArraysAsTheBody", [] { return nested(BODY_BYTES / 2); }, false, SMALL},
    HostileBody{"DeepArraysInAnIgnoredMember",
                [] { return "{\"x\":" + nested(BODY_BYTES / 2 - 64) + "," + REQUEST_TAIL; }, false, SMALL},
    HostileBody{"DeepObjectsInAnIgnoredMember",
                [] { return "{" + repeated("\"x\":{", BODY_BYTES / 10) + std::string(BODY_BYTES / 10, '}') + "," +
                            REQUEST_TAIL; }, false, SMALL},
    HostileBody{"DepthAtTheLimitIsRead", [] { return "{\"x\":" + nested(MAX_JSON_DEPTH - 1) + "," + REQUEST_TAIL; },
                true, SMALL},
    HostileBody{"OneLevelDeeperFails", [] { return "{\"x\":" + nested(MAX_JSON_DEPTH) + "," + REQUEST_TAIL; },
                false, SMALL},
    HostileBody{"DeepInsideTexts", [] { return R"({"texts":)" + nested(BODY_BYTES / 2 - 64) + R"(,"to":"ko"})"; },
                false, SMALL},
    // Width.
    HostileBody{"WideArrayAsTheBody", [] { return filled("[", "{},", "{}", "]"); }, false, LEXER_COPY + SMALL},
    HostileBody{"WideIgnoredMember", [] { return filled("{\"x\":[", "[],", "[]", "]," + REQUEST_TAIL); }, true,
                LEXER_COPY + SMALL},
    HostileBody{"ManyIgnoredMembers", [] { return filled("{", "\"x\":0,", "", REQUEST_TAIL); }, true, SMALL},
    HostileBody{"NumbersAsTexts", [] { return filled(R"({"texts":[)", "1,", "1", R"(],"to":"ko"})"); }, false,
                SMALL},
    HostileBody{"ListsAsTexts", [] { return filled(R"({"texts":[)", "[],", "[]", R"(],"to":"ko"})"); }, false,
                LEXER_COPY + SMALL},
    // Size: what belongs to a record that reads is kept, in lists of their
    // final size; a record that fails keeps nothing.
    HostileBody{"LongIgnoredString", [] { return filled("{\"x\":\"", "a", "", "\"," + REQUEST_TAIL); }, true,
                2 * LEXER_COPY + SMALL},
    HostileBody{"OneLongText", [] { return filled(R"({"texts":[")", "a", "", R"("],"to":"ko"})"); }, true,
                2 * LEXER_COPY + BODY_BYTES + SMALL},
    HostileBody{"ManyEmptyTexts", [] { return filled(R"({"texts":[)", R"("",)", R"("")", R"(],"to":"ko"})"); },
                true, BODY_BYTES / 3 * sizeof(std::string) + SMALL},
    HostileBody{"ManyTextsThenANumber",
                [] { return filled(R"({"texts":[)", R"("",)", "1", R"(],"to":"ko"})"); }, false,
                SMALL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeTranslateRequest, TooDeepANestingFailsWithOneLineSayingSo) {
  try {
    // The object and 100 arrays make 101 levels, well past the limit. The text is compared whole,
    // so the number in it has to change together with the limit.
    decodeTranslateRequest("{\"x\":" + nested(100) + "," + REQUEST_TAIL);
    FAIL() << "decoded";
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "the body nests deeper than 64 levels");
  }
}

// --- writing

TEST(EncodeJSON, ErrorPayloadCarriesOnlyTheMessage) {
  EXPECT_EQ(encodeJSON(ErrorPayload{"x"}), R"({"error":"x"})");
}

TEST(EncodeJSON, NativeErrorResponseStartsWithOkFalse) {
  // The comparison is of the whole text, so the order of the members is fixed as well: ok comes
  // first.
  EXPECT_EQ(encodeJSON(NativeErrorResponse{false, "x"}), R"({"ok":false,"error":"x"})");
}

TEST(EncodeJSON, EmptyTranslateResponseWritesEmptyArrays) {
  // Empty lists are written as [] and not left out or written as null.
  EXPECT_EQ(encodeJSON(TranslateResponsePayload{{}, {}, "highFidelity", "apple-translation"}),
            R"({"translations":[],"detected":[],"strategy":"highFidelity","engine":"apple-translation"})");
}

TEST(EncodeJSON, TranslateResponseKeepsOrderAndEscapesOnlyWhatJSONRequires) {
  const TranslateResponsePayload payload{
      {"안녕하세요", "a \"q\" \\ / \n\t\x01"}, {"en", "zh-Hans"}, "lowLatency", "apple-translation"};
  EXPECT_EQ(encodeJSON(payload),
            "{\"translations\":[\"안녕하세요\",\"a \\\"q\\\" \\\\ / \\n\\t\\u0001\"],"
            "\"detected\":[\"en\",\"zh-Hans\"],\"strategy\":\"lowLatency\",\"engine\":\"apple-translation\"}");
}

TEST(EncodeJSON, HealthWritesBareNumbersAndBooleans) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a count that passed through one
  // would come out as 9007199254740992.
  const HealthResponsePayload health{true, "apple-translation", "127.0.0.1", 41289, false,
                                     {"lowLatency", "highFidelity"}, 9007199254740993, {}};
  EXPECT_EQ(encodeJSON(health),
            R"({"ok":true,"engine":"apple-translation","host":"127.0.0.1","port":41289,)"
            R"("authRequired":false,"strategies":["lowLatency","highFidelity"],)"
            R"("supportedCount":9007199254740993,"installedPairs":[]})");
}

TEST(EncodeJSON, HealthWritesExtremeNumbersExactly) {
  // The lowest 64-bit value is written as a subtraction, because 9223372036854775808 does not fit
  // a signed literal and the minus would only be applied afterwards.
  HealthResponsePayload health{true, "e", "h", 65535, true, {}, -9223372036854775807 - 1, {"en-ko"}};
  EXPECT_EQ(encodeJSON(health),
            R"({"ok":true,"engine":"e","host":"h","port":65535,"authRequired":true,"strategies":[],)"
            R"("supportedCount":-9223372036854775808,"installedPairs":["en-ko"]})");
}

TEST(EncodeJSON, WrittenResponseReadsBackAsTheSameTexts) {
  const Texts texts = {"", "é", std::string("nul\0inside", 10), "\xF0\x9F\x98\x80"};
  // The list is cut out from the first '[' to the first ']'. That works because translations is
  // the first member written and none of these texts contains a ']'.
  const std::string json = encodeJSON(TranslateResponsePayload{texts, {"en"}, "s", "e"});
  // The same member names and string forms as a request: read it back.
  const std::string request = "{\"texts\":" + json.substr(json.find('['), json.find(']') - json.find('[') + 1) +
                              ",\"to\":\"ko\"}";
  EXPECT_EQ(decodeTranslateRequest(request).texts, texts);
}

struct Unencodable {
  const char* name;
  // Wrapped in a function so that the exception is thrown inside the test's try block and not
  // while the table is built.
  std::function<std::string()> encode;
};
class EncodeJSONRejects : public testing::TestWithParam<Unencodable> {};
TEST_P(EncodeJSONRejects, InvalidUTF8WithAnEncodeError) {
  try {
    GetParam().encode();
    FAIL() << "encoded";
  } catch (const EncodeError& e) {
    expectOneLineOfUTF8(e.what());
  }
}
// Two good characters and then FF, a byte that occurs nowhere in UTF-8.
const std::string BAD = "ok\xFF";
// The bad string sits in a different place in each row, inside lists too, so a check of the
// top-level strings alone would not pass. The other rows use an overlong form, an encoded
// surrogate and a truncated character.
INSTANTIATE_TEST_SUITE_P(Table, EncodeJSONRejects, testing::Values(
    Unencodable{"ErrorMessage", [] { return encodeJSON(ErrorPayload{BAD}); }},
    Unencodable{"NativeErrorMessage", [] { return encodeJSON(NativeErrorResponse{false, BAD}); }},
    Unencodable{"Translation", [] { return encodeJSON(TranslateResponsePayload{{"a", BAD}, {}, "s", "e"}); }},
    Unencodable{"Detected", [] { return encodeJSON(TranslateResponsePayload{{}, {"\xC0\xAF"}, "s", "e"}); }},
    Unencodable{"HealthHost",
                [] { return encodeJSON(HealthResponsePayload{true, "e", "\xED\xA0\x80", 1, false, {}, 0, {}}); }},
    Unencodable{"HealthPair",
                [] { return encodeJSON(HealthResponsePayload{true, "e", "h", 1, false, {}, 0, {"\xE2\x86"}}); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaglot

// Replaced for the whole test executable, so that the hostile-body table can
// measure what the reader holds. Aligned forms are left to the library: the
// reader makes none.
namespace {
// Room for the size in front of each block. A full alignment unit is used, and not just
// sizeof(std::size_t), because malloc's result moved by that much is still aligned for any
// ordinary type.
constexpr std::size_t SIZE_FIELD = alignof(std::max_align_t);
}  // namespace

// Stores the size at the start of the malloc block and hands out the address SIZE_FIELD bytes
// later. The counters take the size asked for, without the field, so that the bounds in the table
// speak only of what the reader requested.
void* operator new(std::size_t size) {
  void* block = std::malloc(size + SIZE_FIELD);
  // Thrown before anything is counted, so a failed allocation leaves liveBytes as it was.
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t live = lumaglot::liveBytes += size;
  // Raises the peak to this allocation's total unless it is already higher. When another thread
  // changes it in between, the failed exchange loads the new value into peak and the loop compares
  // again, so a higher peak is never overwritten by a lower one.
  std::size_t peak = lumaglot::peakBytes.load();
  while (live > peak && !lumaglot::peakBytes.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(block) + SIZE_FIELD;
}
// The array and nothrow forms go through the one above, so their blocks carry a size and are
// counted in the same way.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Not inlined: g++ 12 then sees the block as the caller's new object and
// reports the size field before it as out of bounds (-Warray-bounds).
__attribute__((noinline)) void operator delete(void* pointer) noexcept {
  // Deleting null is allowed and has to stop here, since there is no size field in front of it to
  // read.
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - SIZE_FIELD;
  // The size comes from the block itself, so the unsized forms subtract exactly what operator new
  // added.
  lumaglot::liveBytes -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}
// The remaining forms all end in the one above. The pointer a caller holds lies SIZE_FIELD bytes
// into the malloc block, so a form that passed it straight to free would corrupt the heap; the
// size argument, where there is one, is not needed.
void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { operator delete(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { operator delete(pointer); }
