/*
 * Checks that JSON text is read straight into C++ structs, with limits on nesting and list length
 * and fixed error messages. DocReader and ItemReader map member names to readers that fill the
 * bound target; Read binds a DocReader to a fresh Doc, runs ParseInto and returns either the
 * filled Doc or the error. A reader has to be bound before parsing, since Member reaches into
 * target().
 */
#include "json/sax.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/record.hpp"

namespace rovuduv::json {
namespace {

struct Item {
  std::string name;
  int64_t n = 0;
};

class ItemReader : public RecordReader<Item> {
 public:
  ItemReader() : RecordReader("Item") {}
  // The key is matched without regard to case, so "Name" and "N" land here too. The returned
  // reader writes into the current target; nullptr marks a member that is unknown and gets
  // skipped.
  ValueReader* Member(std::string_view key) override {
    if (EqualFold(key, "name")) return Text("name", target().name);
    if (EqualFold(key, "n")) return Whole("n", target().n);
    return nullptr;
  }
};

struct Doc {
  std::vector<Item> items;
};

class DocReader : public RecordReader<Doc> {
 public:
  DocReader() : RecordReader("Doc") {}
  ValueReader* Member(std::string_view key) override {
    if (!EqualFold(key, "items")) return nullptr;
    // The list reader is a member that outlives this call, so it has to be pointed at the current
    // Doc's vector before it is handed out.
    items_.Bind(&target().items);
    return &items_;
  }

 private:
  ListField<Item, ItemReader> items_{"items", "Item"};
};

Result<Doc> Read(std::string_view text) {
  Doc doc;
  DocReader reader;
  reader.Bind(&doc);
  // The reader writes directly into doc, which may be partly filled when parsing fails; in that
  // case just the error leaves this function.
  if (Status st = ParseInto(text, reader); !st.ok()) return st.error();
  return doc;
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SaxTest, NestingLimitHoldsInsideUnknownMembersToo) {
  // The document's own object is one level: 63 more fit, 64 more do not.
  EXPECT_TRUE(Read(R"({"x":)" + Nested(kMaxDepth - 1) + "}").ok());
  // One object plus 64 arrays makes 65 levels. The member "x" is unknown to DocReader, so the
  // limit has to be counted while skipping as well.
  auto deep = Read(R"({"x":)" + Nested(kMaxDepth) + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.message(), "JSON nesting deeper than 64 levels");
  // An endless run of "[" stops at the limit, not at the end of the text.
  EXPECT_EQ(Read(std::string(1 << 20, '[')).message(), "JSON nesting deeper than 64 levels");
}

TEST(SaxTest, ListsHoldAtMostTenThousandEntries) {
  auto list = [](size_t n) {
    std::string text = R"({"items":[)";
    // The first entry is an object and the rest are null, so list(3) ends in [{},null,null]. Nulls
    // count towards the limit like objects.
    for (size_t i = 0; i < n; ++i) text += i == 0 ? "{}" : ",null";
    return text + "]}";
  };
  auto full = Read(list(kMaxListEntries));
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->items.size(), kMaxListEntries);
  auto over = Read(list(kMaxListEntries + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "list \"items\" holds more than 10000 entries");
  // Lists in members the record does not know cost nothing and are not bounded.
  std::string other = R"({"other":[0)";
  for (size_t i = 0; i < 2 * kMaxListEntries; ++i) other += ",{}";
  EXPECT_TRUE(Read(other + "]}").ok());
}

TEST(SaxTest, RecordsAreFilledAsATreeReaderWould) {
  // Member names match in any case, and a null entry still yields an Item with default values. For
  // int64, 1.0 is refused because of its spelling and 9223372036854775808 because it is one past
  // the top.
  const struct {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"ITEMS":[{"Name":"a","N":1},null,{"name":"b","name":null}]})", nullptr},
      {R"({"items":[{"n":1.0}]})", "cannot unmarshal number into field \"n\" of type int64"},
      {R"({"items":[{"n":9223372036854775808}]})",
       "cannot unmarshal number into field \"n\" of type int64"},
      {R"({"items":[{"name":5}]})", "cannot unmarshal number into field \"name\" of type string"},
      {R"({"items":{}})", "cannot unmarshal object into field \"items\" of type []Item"},
      {R"({"items":[true]})", "cannot unmarshal boolean into value of type Item"},
      {R"([])", "cannot unmarshal array into value of type Doc"},
      {"  \n", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto got = Read(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.message();
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.message(), c.error) << c.text;
    }
  }
  // Relies on the first case being the one that reads without error. The loop above has already
  // stopped the test if it did not, so doc can be dereferenced here.
  auto doc = Read(cases[0].text);
  ASSERT_EQ(doc->items.size(), 3u);
  EXPECT_EQ(doc->items[0].name, "a");
  EXPECT_EQ(doc->items[0].n, 1);
  EXPECT_EQ(doc->items[1].name, "");
  EXPECT_EQ(doc->items[2].name, "");  // a later null clears the earlier value
  // A syntax error further on wins over a reader's error.
  auto both = Read(R"({"items":[{"n":"x"}],)");
  // The string "x" does not fit the int64 field, but the text then breaks off after a comma. The
  // field error therefore has to be held back until the rest has been scanned.
  ASSERT_FALSE(both.ok());
  EXPECT_NE(both.message().find("parse error"), std::string::npos) << both.message();
}

}  // namespace
}  // namespace rovuduv::json
