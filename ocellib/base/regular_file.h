// Files from outside are judged before they are read: only a regular file of bounded size is
// opened, so that a device, a FIFO or a huge file can neither block nor exhaust the reader.
#pragma once

#include <string>
#include <vector>

// Opens path for reading when it is a regular file of at most maxBytes bytes. Returns empty and
// the descriptor in *fd (the caller closes it), or the reason with *fd = -1: the system's error
// text (e.g. "No such file or directory"), "a directory, not a regular file", "not a regular
// file", or "N bytes, more than the M <what> may have" (what: e.g. "an image file"). Never blocks:
// the file is opened without waiting and refused by its kind before anything is read.
std::string openRegularFile(const char* path, long long maxBytes, const char* what, int* fd);

// The whole file into *bytes when openRegularFile accepts it and it reads completely (a file that
// grows past maxBytes while it is read is refused). Returns empty or the reason.
std::string readRegularFile(const char* path, long long maxBytes, const char* what,
                            std::string* bytes);
std::string readRegularFile(const char* path, long long maxBytes, const char* what,
                            std::vector<unsigned char>* bytes);
