// CloseFile: close(2) of the local files that downloads write, the one place
// where a failed write-back can still show. Tests replace it to make the
// close fail, which no local file system does on demand.
#pragma once

namespace s3 {

// Closes `fd` as ::close does (0, or -1 with errno set).
int CloseFile(int fd);
// Replaces the close used by CloseFile; null restores ::close. For tests.
void SetCloseFileForTest(int (*close_fn)(int));

}  // namespace s3
