#include "tiering/s3/xml_reader.h"

#include <fmt/format.h>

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
  pugi::xml_parse_result r =
      doc->load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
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

std::string Text(const pugi::xml_node& node) { return node.child_value(); }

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
  ListObjectsResult result;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "IsTruncated") {
      std::string v = Text(c);
      if (v == "true") {
        result.is_truncated = true;
      } else if (v == "false") {
        result.is_truncated = false;
      } else {
        *why = fmt::format("IsTruncated is \"{}\"", v);
        return false;
      }
    } else if (name == "NextMarker") {
      result.next_marker = Text(c);
    } else if (name == "Contents") {
      ListedObject obj;
      pugi::xml_node key = Child(c, "Key");
      pugi::xml_node size = Child(c, "Size");
      pugi::xml_node modified = Child(c, "LastModified");
      if (!key || !size || !modified) {
        *why = fmt::format("entry {} lacks Key, Size or LastModified", result.contents.size());
        return false;
      }
      obj.key = Text(key);
      if (obj.key.empty()) {
        *why = fmt::format("entry {} has an empty Key", result.contents.size());
        return false;
      }
      if (!ParseSize(Text(size), &obj.size)) {
        *why = fmt::format("entry {} has the size \"{}\"", obj.key, Text(size));
        return false;
      }
      if (!DateTime::ParseIso8601(Text(modified), &obj.last_modified_ms)) {
        *why = fmt::format("entry {} has the time \"{}\"", obj.key, Text(modified));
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
