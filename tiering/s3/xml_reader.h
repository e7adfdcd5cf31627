// XmlReader: reads the XML documents of S3 answers (error bodies, version 1
// listings, multipart create and complete results) and writes the document
// of a multipart completion. Elements are matched by their local name, so
// any namespace (or none, or a prefix) is accepted. Every reader checks what
// it reads: malformed XML, a wrong root, a missing field, or a size that is
// not a non-negative decimal number that fits gives false and a reason,
// never a partial result that looks complete. Texts are read as sent (no
// line-end normalisation); a listing that says it URL-encoded its keys has
// its keys, markers and prefix decoded, and one escape that does not decode
// refuses the whole listing. Static helpers without state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tiering/s3/model.h"

namespace s3 {

class XmlReader {
 public:
  XmlReader() = delete;

  // An <Error> document: its <Code> (non-empty) and <Message> (may be
  // empty). False when the text is not such a document.
  static bool ReadError(std::string_view body, std::string* code, std::string* message);

  static bool ReadListObjects(std::string_view body, ListObjectsResult* out, std::string* why);
  static bool ReadCreateMultipartUpload(std::string_view body, CreateMultipartUploadResult* out,
                                        std::string* why);
  static bool ReadCompleteMultipartUpload(std::string_view body, CompleteMultipartUploadResult* out,
                                          std::string* why);

  // The <CompleteMultipartUpload> document of `parts`, in the order given.
  static std::string WriteCompleteMultipartUpload(const std::vector<CompletedPart>& parts);

  // A non-negative decimal number that fits int64_t, nothing else around it.
  static bool ParseSize(std::string_view text, int64_t* out);
};

}  // namespace s3
