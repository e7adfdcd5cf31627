// s3link::subscribe::FileProcessor: applies one change of a subscribed
// link's bucket to the linked directory: a created object gets its file
// (with every missing directory above it), a removed object's file is
// unlinked. It works through the file-system facade and keeps no state of
// its own, so one processor may serve several threads; the facade
// serialises concurrent creations in one directory. It owns neither the
// facade nor the link record.
//
// Keys with a component "." or ".." are refused by both operations before
// any request, so that no object can name a path outside the link's
// directory.
#pragma once

#include "foundation/nimb_err.h"
#include "tiering/object_meta.h"

class DFS;

namespace s3link {

class BucketLink;

namespace subscribe {

class FileProcessor {
 public:
  FileProcessor(DFS* dfs, BucketLink* link);

  // Creates the file of the object `meta`. NotSupported for an empty or a
  // directory key; AlreadyExist when the file is there already. With
  // `use_cache` a creation that finds a cached directory gone is tried once
  // more without the cache.
  NimbErr CreateOne(tiering::ObjectMeta& meta, bool use_cache);
  // Unlinks the file of the object `meta`, with the UNLINK file event;
  // NotSupported when the path is not a file; OK when it is gone already.
  NimbErr DeleteOne(tiering::ObjectMeta& meta);

  DFS* dfs;          // not owned
  BucketLink* link;  // not owned
};

}  // namespace subscribe
}  // namespace s3link
