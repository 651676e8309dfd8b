#include "wyq_common/config/toml_writer.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

using wyq_common::config::TomlWriter;

TEST(TomlWriter, StringsAreLiteralWhereTheTextAllows) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"a\nb", "\"a\\nb\""},
      {"back\\slash", "'back\\slash'"},
      {"quote\"d", "'quote\"d'"},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TomlWriter::value(c.text), c.written) << c.text;
    // Whatever the form, a reader gets the text back.
    auto doc = toml::parse("k = " + c.written);
    EXPECT_EQ(doc["k"].value<std::string>().value_or("<none>"), c.text);
  }
}

TEST(TomlWriter, ArraysTablesAndKeysReadBack) {
  TomlWriter w;
  w.string("plain-key", "v");
  w.array("arr", {"1", "2"});
  w.array("empty", {});
  w.table("options");
  w.string("needs quoting.here", "x");
  w.string("", "empty key");
  EXPECT_NE(w.str().find("arr = [\n    1,\n    2,\n]\n"), std::string::npos);
  auto doc = toml::parse(w.str());
  EXPECT_EQ(doc["arr"].as_array()->size(), 2u);
  EXPECT_EQ(doc["empty"].as_array()->size(), 0u);
  EXPECT_EQ(doc["options"]["needs quoting.here"].value<std::string>(), "x");
  EXPECT_EQ(doc["options"][""].value<std::string>(), "empty key");
}
