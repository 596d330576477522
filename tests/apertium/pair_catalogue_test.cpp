/*
 * Checks the table from language pairs to Debian package names, first with a small text given to
 * parse and then with the built-in catalogue, both queried by client codes.
 */
#include "apertium/pair_catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lumaglot {
namespace {

TEST(PairCatalogue, ParsesModesAndSkipsCommentsAndOtherModes) {
  const PairCatalogue catalogue = PairCatalogue::parse(
      "# comment\n"
      "eng-spa\tapertium-eng-spa\n"
      "spa-eng_US\tapertium-eng-spa\r\n"
      "ca-eo-translit\tapertium-eo-ca\n"
      "no-tab-here\n"
      "\n"
      "pt-gl\tapertium-pt-gl");
  // Two eng-spa package lines and the last one, which counts without a newline. The carriage
  // return must not end up in the package name.
  EXPECT_EQ(catalogue.size(), 3u);
  EXPECT_EQ(catalogue.packageFor("en", "es"), "apertium-eng-spa");
  EXPECT_EQ(catalogue.packageFor("es", "en-US"), "apertium-eng-spa");
  EXPECT_EQ(catalogue.packageFor("pt", "gl"), "apertium-pt-gl");
  // Direction and variant matter: only spa-eng_US is listed, which does not serve plain English.
  EXPECT_EQ(catalogue.packageFor("es", "en"), "");
  EXPECT_EQ(catalogue.languageCodes(), (std::set<std::string>{"eng", "spa", "por", "glg"}));
}

TEST(PairCatalogue, TheBuiltInCatalogueHoldsDebiansPairs) {
  const PairCatalogue& catalogue = debianPairCatalogue();
  EXPECT_EQ(catalogue.packageFor("en", "es"), "apertium-eng-spa");
  EXPECT_EQ(catalogue.packageFor("en", "ca-valencia"), "apertium-eng-cat");
  EXPECT_EQ(catalogue.packageFor("id", "ms"), "apertium-ind-zlm");
  // The package may name the languages in the other order, and Croatian is found under hbs.
  EXPECT_EQ(catalogue.packageFor("en", "hr"), "apertium-hbs-eng");
  EXPECT_EQ(catalogue.packageFor("no", "da"), "apertium-dan-nor");
  EXPECT_EQ(catalogue.packageFor("en", "ko"), "");
}

}  // namespace
}  // namespace lumaglot
