// The JSON form of each record, declared once as a table of fields in declared order (which is
// also the order of the array form and of the missing-field check), and the record readers.
#include "json/records.hpp"

#include "json/fields.hpp"
#include "json/reader.hpp"

namespace json {

// A specialisation must be declared before anything uses `Declaration` for its type, so the tables
// stand above the readers and the explicit instantiations that need them.
template <>
struct Declaration<IndexRow> {
  static constexpr std::string_view name = "IndexRow";
  // `to_record` walks this same table, so changing a key or its place alters the JSON written as
  // well as the JSON accepted.
  static constexpr std::tuple fields = {
      field("title", &IndexRow::title),
      field("body", &IndexRow::body),
  };
};

template <>
struct Declaration<CatalogRow> {
  static constexpr std::string_view name = "CatalogRow";
  // `index` is a nested record with its own table, and an optional member that holds nothing is
  // still written, as null.
  static constexpr std::tuple fields = {
      field("id", &CatalogRow::id),
      field("title", &CatalogRow::title),
      field("type", &CatalogRow::type),
      field("author", &CatalogRow::author),
      field("institution", &CatalogRow::institution),
      field("main_source", &CatalogRow::main_source),
      field("main_ref", &CatalogRow::main_ref),
      field("masechta", &CatalogRow::masechta),
      field("daf_sort", &CatalogRow::daf_sort),
      field("topics", &CatalogRow::topics),
      field("summary", &CatalogRow::summary),
      field("version", &CatalogRow::version),
      field("responds_to", &CatalogRow::responds_to),
      field("date_hebrew", &CatalogRow::date_hebrew),
      field("published_at", &CatalogRow::published_at),
      field("updated_at", &CatalogRow::updated_at),
      field("views", &CatalogRow::views),
      field("size", &CatalogRow::size),
      field("index", &CatalogRow::index),
  };
};

template <>
struct Declaration<Ref> {
  static constexpr std::string_view name = "Ref";
  // `is_main` is an integer, not a boolean: a Ref with no `ref`, the text "x" and `is_main` 1 is
  // written as {"ref":null,"source_text":"x","is_main":1}.
  static constexpr std::tuple fields = {
      field("ref", &Ref::ref),
      field("source_text", &Ref::source_text),
      field("is_main", &Ref::is_main),
  };
};

template <>
struct Declaration<BodyRow> {
  static constexpr std::string_view name = "BodyRow";
  // `body_text` alone may be missing from the input and then stays empty; writing such a record
  // back still puts out the key, with an empty string.
  static constexpr std::tuple fields = {
      field("id", &BodyRow::id),
      field("updated_at", &BodyRow::updated_at),
      field("body_html", &BodyRow::body_html),
      defaulted("body_text", &BodyRow::body_text),
      field("refs", &BodyRow::refs),
      field("index_body", &BodyRow::index_body),
  };
};

template <>
struct Declaration<Abbreviation> {
  static constexpr std::string_view name = "Abbreviation";
  static constexpr std::tuple fields = {
      field("abbr", &Abbreviation::abbr),
      field("expansion", &Abbreviation::expansion),
      field("kind", &Abbreviation::kind),
  };
};

template <>
struct Declaration<Meta> {
  static constexpr std::string_view name = "Meta";
  static constexpr std::tuple fields = {
      field("topics", &Meta::topics),
      field("abbreviations", &Meta::abbreviations),
  };
};

// Partial specialisation over the list template, so Pack and PackStream share one table; the type
// of `catalog` and `bodies` decides whether rows are kept or handed on.
template <template <class...> class List>
struct Declaration<PackDocument<List>> {
  using P = PackDocument<List>;
  static constexpr std::string_view name = "Pack";
  static constexpr std::tuple fields = {
      field("format", &P::format), field("version", &P::version), field("created", &P::created),
      field("cursor", &P::cursor), field("ids", &P::ids),         field("catalog", &P::catalog),
      field("bodies", &P::bodies), field("meta", &P::meta),
  };
};

template <>
struct Declaration<Catalog> {
  static constexpr std::string_view name = "Catalog";
  // The rows have the same form as a pack's `catalog`, but stand here under the key `rows`.
  static constexpr std::tuple fields = {
      field("version", &Catalog::version),
      field("cursor", &Catalog::cursor),
      field("rows", &Catalog::rows),
      field("ids", &Catalog::ids),
  };
};

template <>
struct Declaration<Bodies> {
  static constexpr std::string_view name = "Bodies";
  static constexpr std::tuple fields = {
      field("rows", &Bodies::rows),
  };
};

template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  detail::Parser parser(text);
  T out;
  // Only the message is passed on: `source_failed` has no meaning without a byte source.
  if (!detail::read_document(parser, out)) return std::unexpected(parser.error().message);
  return out;
}

template <class T>
std::expected<T, ReadError> read_stream(common::ByteSource& source) {
  detail::Parser parser(source);
  T out;
  // The whole error is kept, since callers need `source_failed` to decide on their prefix.
  if (!detail::read_document(parser, out)) return std::unexpected(parser.error());
  return out;
}

namespace {

// Fills the caller's object instead of returning one, because a PackStream arrives with its `take`
// functions already set. After a failure `out` may be partly filled, and rows already handed over
// are not taken back.
template <class Document>
std::expected<void, ReadError> read_pack_document(common::ByteSource& source, Document& out) {
  // `AsText` selects the text reader's rules although the bytes arrive from a source, so the
  // source itself must vouch for the UTF-8.
  detail::Parser parser(source, detail::Parser::AsText{});
  if (!detail::read_document(parser, out)) return std::unexpected(parser.error());
  return {};
}

}  // namespace

// Set `take` on both `catalog` and `bodies` before calling.
std::expected<void, ReadError> read_pack(common::ByteSource& source, PackStream& out) {
  return read_pack_document(source, out);
}

std::expected<void, ReadError> read_pack(common::ByteSource& source, Pack& out) {
  return read_pack_document(source, out);
}

// The header only declares these templates, so a new record type needs a line below as well as a
// table above, or its callers fail to link.
#define PACK_RECORD(T)                                                        \
  template std::expected<T, std::string> read_text<T>(std::string_view text); \
  template std::expected<T, ReadError> read_stream<T>(common::ByteSource & source);

// PackStream is not listed: `read_text` and `read_stream` create the record themselves, which
// would leave its `take` functions unset.
PACK_RECORD(Pack)
PACK_RECORD(CatalogRow)
PACK_RECORD(IndexRow)
PACK_RECORD(BodyRow)
PACK_RECORD(Ref)
PACK_RECORD(Meta)
PACK_RECORD(Abbreviation)
PACK_RECORD(Catalog)
PACK_RECORD(Bodies)

#undef PACK_RECORD

}  // namespace json
