/*
 * Checks that encodeNativeReply passes an encodable record through as its plain JSON, and turns
 * one that cannot be encoded into an error reply that still parses.
 */
#include "native/native_reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumaglot {
namespace {

TEST(EncodeNativeReply, GivesTheRecordsOwnJSON) {
  const TranslateResponsePayload result{
      .translations = {"Hola"}, .detected = {"en"}, .strategy = "highFidelity", .engine = "apple-translation"};
  EXPECT_EQ(encodeNativeReply(result), encodeJSON(result));
  EXPECT_EQ(encodeNativeReply(NativeErrorResponse{.ok = false, .error = "x"}), R"({"ok":false,"error":"x"})");
}

// A browser never times out a host: an unencodable reply must still answer.
TEST(EncodeNativeReply, UnencodableRecordBecomesAnErrorReply) {
  const TranslateResponsePayload broken{
      .translations = {"\xff\xfe"}, .detected = {"en"}, .strategy = "highFidelity", .engine = "apple-translation"};
  const nlohmann::json reply = nlohmann::json::parse(encodeNativeReply(broken));
  EXPECT_EQ(reply.size(), 2u) << reply;
  // The default is the opposite of the expected value, so a reply without "ok" fails here too.
  EXPECT_EQ(reply.value("ok", true), false) << reply;
  // rfind with position 0 matches only at the start, so whatever follows the prefix is left open.
  EXPECT_EQ(reply.value("error", "").rfind("reply could not be encoded", 0), 0u) << reply;

  // \xc3 opens a two-byte UTF-8 sequence that never ends, so even an error record can need the
  // replacement.
  const nlohmann::json error =
      nlohmann::json::parse(encodeNativeReply(NativeErrorResponse{.ok = false, .error = "bad \xc3"}));
  EXPECT_EQ(error.value("ok", true), false) << error;
  EXPECT_EQ(error.value("error", "").rfind("reply could not be encoded", 0), 0u) << error;
}

}  // namespace
}  // namespace lumaglot
