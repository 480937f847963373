// The records of the site's data, read alike from pack files and from the site's answers. Each is
// a plain value that owns everything in it; its JSON form is declared once, as a table of fields,
// in records.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace json {

// The catalogue's part of an article's full-text row, as the site prepared it.
struct IndexRow {
  std::string title;
  std::string body;

  bool operator==(const IndexRow&) const = default;
};

// One article of the site's catalogue.
struct CatalogRow {
  int64_t id = 0;
  std::string title;
  std::string type;
  std::optional<std::string> author;
  std::optional<std::string> institution;
  std::optional<std::string> main_source;
  std::optional<std::string> main_ref;
  std::optional<std::string> masechta;
  std::optional<int64_t> daf_sort;
  std::vector<std::string> topics;
  std::optional<std::string> summary;
  int64_t version = 0;
  std::optional<int64_t> responds_to;
  std::optional<std::string> date_hebrew;
  std::optional<std::string> published_at;
  std::string updated_at;
  int64_t views = 0;
  int64_t size = 0;
  IndexRow index;

  bool operator==(const CatalogRow&) const = default;
};

// One source that a body cites.
struct Ref {
  std::optional<std::string> ref;
  std::string source_text;
  int64_t is_main = 0;

  bool operator==(const Ref&) const = default;
};

// One article's body with its references and the body half of its full-text row.
struct BodyRow {
  int64_t id = 0;
  std::string updated_at;
  std::string body_html;
  std::string body_text;  // the empty text when the key is absent
  std::vector<Ref> refs;
  std::string index_body;

  bool operator==(const BodyRow&) const = default;
};

// One entry of the site's abbreviation list.
struct Abbreviation {
  std::string abbr;
  std::string expansion;
  std::string kind;

  bool operator==(const Abbreviation&) const = default;
};

// The site's topic and abbreviation lists.
struct Meta {
  std::vector<std::string> topics;
  std::vector<Abbreviation> abbreviations;

  bool operator==(const Meta&) const = default;
};

// A list read one element at a time: each element goes to `take` as soon as it has been read and
// is not kept, so a list of any length costs the memory of one element. `take` gives false to
// end the whole reading at once, which then fails; a list whose `take` is unset fails the reading
// at its start.
template <class T>
struct Each {
  std::function<bool(T&&)> take;
  bool done = false;  // the whole list has been read
};

// The JSON document inside a pack file, its catalogue rows and bodies held in lists of the kind
// `List`. Both kinds are read by the same declaration, so with the same keys and messages.
template <template <class...> class List>
struct PackDocument {
  std::string format;
  int64_t version = 0;
  std::string created;
  std::string cursor;
  std::vector<int64_t> ids;
  List<CatalogRow> catalog;
  List<BodyRow> bodies;
  Meta meta;

  bool operator==(const PackDocument&) const = default;
};

// The pack document whole.
using Pack = PackDocument<std::vector>;
// The pack document as the import reads it: its catalogue rows and bodies handed over one by one.
using PackStream = PackDocument<Each>;

// The site's answer to the catalogue request.
struct Catalog {
  int64_t version = 0;
  std::string cursor;
  std::vector<CatalogRow> rows;
  std::vector<int64_t> ids;

  bool operator==(const Catalog&) const = default;
};

// The site's answer to the bodies request.
struct Bodies {
  std::vector<BodyRow> rows;

  bool operator==(const Bodies&) const = default;
};

}  // namespace json
