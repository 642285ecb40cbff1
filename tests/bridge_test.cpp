#include "helper/bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quillery::helper {
namespace {

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// The JavaScript value after "const NAME = " up to the end of its line, parsed.
nlohmann::ordered_json constant(const std::string& page, std::string_view name) {
  const std::string start = "const " + std::string(name) + " = ";
  const std::size_t at = page.find(start);
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return nullptr;
  const std::size_t from = at + start.size();
  const std::size_t end = page.find(";\n", from);
  return nlohmann::ordered_json::parse(page.substr(from, end - from));
}

TEST(BridgePage, FillsNonceOriginsWordsAndVersion) {
  const std::string nonce = "q1w2e3r4t5y6u7i8o9p0aA==";
  const std::vector<std::string> origins = {"https://quillery.app", "http://127.0.0.1:8123"};
  const std::string page = bridgePage(origins, "0.1.3", nonce);

  EXPECT_EQ(count(page, "{{"), 0u);
  EXPECT_EQ(count(page, nonce), 2u);
  EXPECT_NE(page.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_NE(page.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_NE(page.find("version: \"0.1.3\"}"), std::string::npos);
  EXPECT_EQ(constant(page, "ORIGINS"), nlohmann::ordered_json(origins));

  // Languages in code order, each with title, busy and wrong in that order.
  const nlohmann::ordered_json words = constant(page, "WORDS");
  ASSERT_EQ(words.size(), bridgeWords.size());
  std::size_t i = 0;
  for (const auto& [code, text] : words.items()) {
    SCOPED_TRACE(code);
    EXPECT_EQ(code, bridgeWords[i].Code);
    std::vector<std::string> members;
    for (const auto& [member, value] : text.items()) members.push_back(member);
    EXPECT_EQ(members, (std::vector<std::string>{"title", "busy", "wrong"}));
    EXPECT_EQ(text["title"], bridgeWords[i].Words.Title);
    EXPECT_EQ(text["busy"], bridgeWords[i].Words.Busy);
    EXPECT_EQ(text["wrong"], bridgeWords[i].Words.Wrong);
    ++i;
  }
  EXPECT_EQ(words["es"]["title"], "Asistente de Quillery");
}

// Values that look like markup or like placeholders stay inert: they cannot
// close the script element, and what was inserted is never filled again.
TEST(BridgePage, InsertedTextIsNeitherMarkupNorSearchedAgain) {
  const std::vector<std::string> origins = {"</script><script>alert(1)</script>", "{{nonce}}",
                                            "a&b"};
  const std::string page = bridgePage(origins, "{{origins}}<&>", "{{words}}");

  EXPECT_EQ(count(page, "</script"), 1u);  // the page's own closing tag
  EXPECT_EQ(count(page, "<script"), 1u);
  EXPECT_EQ(count(page, "{{words}}"), 2u);  // the nonce, as given, twice
  EXPECT_EQ(constant(page, "ORIGINS"), nlohmann::ordered_json(origins));
  EXPECT_EQ(constant(page, "WORDS").size(), bridgeWords.size());
  EXPECT_NE(page.find(R"(version: "{{origins}}\u003c\u0026\u003e"})"), std::string::npos);
}

}  // namespace
}  // namespace quillery::helper
