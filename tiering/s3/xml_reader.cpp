#include "tiering/s3/xml_reader.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <pugixml.hpp>
#include <sstream>

#include "tiering/s3/date_time.h"

namespace s3 {

namespace {

std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) return c;
  }
  return {};
}

// The root element of a document, checked against the expected name.
bool Parse(std::string_view body, std::initializer_list<std::string_view> root_names,
           pugi::xml_document* doc, pugi::xml_node* root, std::string* why) {
  // The text is read as sent. Entities are left as they are and decoded by
  // Text(): the parser would decode "&#0;" into a NUL that ends its C
  // string, cutting the text there. Line ends are not normalised (pugixml's
  // default turns a CR and a CRLF into an LF, so a key holding a CR would be
  // read as another key), and texts of blanks alone (a key " ") are kept.
  // Attribute values are never read.
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_ws_pcdata;
  pugi::xml_parse_result r =
      doc->load_buffer(body.data(), body.size(), kOptions, pugi::encoding_utf8);
  if (!r) {
    *why = fmt::format("malformed XML at offset {}: {}", r.offset, r.description());
    return false;
  }
  *root = doc->document_element();
  for (std::string_view name : root_names) {
    if (*root && LocalName(*root) == name) return true;
  }
  *why = fmt::format("expected <{}>, got <{}>", *root_names.begin(), *root ? root->name() : "");
  return false;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The entity at the start of `s` ("&amp;", "&#60;", "&#x3c;"), decoded onto
// `out`; its length, or 0 when it is none (the '&' is then kept as text).
size_t DecodeEntity(std::string_view s, std::string* out) {
  size_t end = s.find(';');
  if (end == std::string_view::npos || end > 12) return 0;
  std::string_view name = s.substr(1, end - 1);
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto& [n, c] : kNamed) {
    if (name == n) {
      out->push_back(c);
      return end + 1;
    }
  }
  if (name.size() < 2 || name[0] != '#') return 0;
  bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  uint32_t cp = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return 0;
    }
    cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    if (cp > 0x10ffff) return 0;
  }
  AppendUtf8(cp, out);
  return end + 1;
}

// The character data of an element, entities decoded (a NUL among them
// kept), CDATA sections as they are.
std::string Text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (c.type() == pugi::node_pcdata) {
      std::string_view raw = c.value();
      while (!raw.empty()) {
        size_t amp = raw.find('&');
        out.append(raw.substr(0, amp));
        if (amp == std::string_view::npos) break;
        raw.remove_prefix(amp);
        size_t used = DecodeEntity(raw, &out);
        if (used == 0) {
          out.push_back('&');
          used = 1;
        }
        raw.remove_prefix(used);
      }
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text that the store URL-encoded: "%XX" is the byte XX (hex digits of
// either case), '+' a space (the store sends a '+' as "%2B"), any other
// byte itself. False, with the bad escape in *why, when a '%' is not
// followed by two hex digits: such a text names no key, and none is
// guessed.
bool UrlDecode(std::string_view text, std::string* out, std::string* why) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded.push_back(' ');
    } else if (c != '%') {
      decoded.push_back(c);
    } else {
      const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        *why = fmt::format("bad escape \"{}\" at {}", text.substr(i, 3), i);
        return false;
      }
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  *out = std::move(decoded);
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool XmlReader::ParseSize(std::string_view text, int64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool XmlReader::ReadError(std::string_view body, std::string* code, std::string* message) {
  pugi::xml_document doc;
  pugi::xml_node root;
  std::string why;
  if (!Parse(body, {"Error"}, &doc, &root, &why)) return false;
  pugi::xml_node c = Child(root, "Code");
  if (!c || Text(c).empty()) return false;
  *code = Text(c);
  *message = Text(Child(root, "Message"));
  return true;
}

bool XmlReader::ReadListObjects(std::string_view body, ListObjectsResult* out, std::string* why) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (!Parse(body, {"ListBucketResult"}, &doc, &root, why)) return false;
  // Asked for URL-encoded keys, a store that encodes them says so; one that
  // ignores the request sends them raw, and they are read as they are.
  bool encoded = false;
  if (pugi::xml_node type = Child(root, "EncodingType")) {
    if (Lower(Text(type)) != "url") {
      *why = fmt::format("EncodingType is \"{}\"", Text(type));
      return false;
    }
    encoded = true;
  }
  // A key, marker or prefix as stored.
  auto stored = [&](const pugi::xml_node& node, const std::string& what, std::string* out) {
    std::string text = Text(node);
    if (!encoded) {
      *out = std::move(text);
      return true;
    }
    std::string bad;
    if (UrlDecode(text, out, &bad)) return true;
    *why = fmt::format("{} \"{}\" is not URL-encoded: {}", what, text, bad);
    return false;
  };
  ListObjectsResult result;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "IsTruncated") {
      std::string v = Lower(Text(c));
      if (v == "true") {
        result.is_truncated = true;
      } else if (v == "false") {
        result.is_truncated = false;
      } else {
        *why = fmt::format("IsTruncated is \"{}\"", Text(c));
        return false;
      }
    } else if (name == "NextMarker") {
      if (!stored(c, "NextMarker", &result.next_marker)) return false;
    } else if (name == "Marker" || name == "Prefix") {
      std::string value;
      if (!stored(c, std::string(name), &value)) return false;
      (name == "Marker" ? result.marker : result.prefix) = std::move(value);
    } else if (name == "Contents") {
      // Members an entry lacks keep their zero values; the listing's user
      // decides what it can do with such an entry. A member that is there
      // must be well formed.
      ListedObject obj;
      if (!stored(Child(c, "Key"), fmt::format("the key of entry {}", result.contents.size()),
                  &obj.key)) {
        return false;
      }
      if (pugi::xml_node size = Child(c, "Size"); size && !ParseSize(Text(size), &obj.size)) {
        *why = fmt::format("entry {} has the size \"{}\"", result.contents.size(), Text(size));
        return false;
      }
      if (pugi::xml_node modified = Child(c, "LastModified");
          modified && !DateTime::ParseIso8601(Text(modified), &obj.last_modified_ms)) {
        *why = fmt::format("entry {} has the time \"{}\"", result.contents.size(), Text(modified));
        return false;
      }
      obj.etag = Text(Child(c, "ETag"));
      result.contents.push_back(std::move(obj));
    }
  }
  *out = std::move(result);
  return true;
}

bool XmlReader::ReadCreateMultipartUpload(std::string_view body, CreateMultipartUploadResult* out,
                                          std::string* why) {
  pugi::xml_document doc;
  pugi::xml_node root;
  if (!Parse(body, {"InitiateMultipartUploadResult"}, &doc, &root, why)) return false;
  std::string id = Text(Child(root, "UploadId"));
  if (id.empty()) {
    *why = "no UploadId";
    return false;
  }
  out->upload_id = std::move(id);
  return true;
}

bool XmlReader::ReadCompleteMultipartUpload(std::string_view body,
                                            CompleteMultipartUploadResult* out, std::string* why) {
  pugi::xml_document doc;
  pugi::xml_node root;
  // Some stores name the root "...Response" instead of "...Result".
  if (!Parse(body, {"CompleteMultipartUploadResult", "CompleteMultipartUploadResponse"}, &doc,
             &root, why)) {
    return false;
  }
  pugi::xml_node etag = Child(root, "ETag");
  if (!etag || Text(etag).empty()) {
    *why = "no ETag";
    return false;
  }
  out->etag = Text(etag);
  out->location = Text(Child(root, "Location"));
  return true;
}

std::string XmlReader::WriteCompleteMultipartUpload(const std::vector<CompletedPart>& parts) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const CompletedPart& p : parts) {
    pugi::xml_node part = root.append_child("Part");
    part.append_child("PartNumber").text().set(p.part_number);
    part.append_child("ETag").text().set(p.etag.c_str());
  }
  std::ostringstream os;
  doc.save(os, "", pugi::format_raw);
  return os.str();
}

}  // namespace s3
