// The creation of an object's file under a linked directory, shared by the
// import run's file creators and the processing of a bucket's object events:
// the key becomes the path `dir`/key, split at "/" (empty parts dropped);
// every directory level from the file-system root down is looked up, or
// created when missing, through the facade's directory cache; a project
// over its inode quota stops before the file; then the file is created in
// its directory with the object's size, ETag and create flags.
//
// A key with a component "." or ".." would name a path outside the link's
// directory (or an alias inside it), and a key with a NUL byte names another
// file to every reader of C strings ("a\0b" is "a"): such keys are refused
// before any request. Stateless; callable from any number of threads.
#pragma once

#include <string>

#include "foundation/nimb_err.h"
#include "tiering/object_meta.h"

class DFS;

namespace s3link {

class BucketLink;

// Whether a "/"-separated key has a component "." or ".." or a NUL byte.
bool KeyCannotBePath(std::string const& key);

// Whether `key` of `link` cannot be a path; such a key is named in a WARN
// line as refused.
bool RefusedKey(BucketLink const& link, std::string const& key);

// The text of `key` in a log line: a NUL byte, which the log would cut the
// line at, is written as "\0".
std::string KeyLogText(std::string const& key);

// The file's full path of the object `key` of `link`: dir + "/" + key.
std::string ObjectFilePath(BucketLink const& link, std::string const& key);

// Creates the file of `meta` with every missing directory above it: the
// result of DFS::CreateFile (OK, AlreadyExist when the file exists, or its
// error); InvalidArgument for a key that cannot be a path; a directory
// level's error; QuotaExceeded when the file's project is over its inode
// quota; DontExist when the directory's record left the cache meanwhile.
// `file_sent`, when given, tells whether the file's creation was asked for
// (the result is then DFS::CreateFile's).
NimbErr CreateObjectFile(DFS& dfs, BucketLink const& link, tiering::ObjectMeta const& meta,
                         bool use_cache, bool* file_sent = nullptr);

}  // namespace s3link
