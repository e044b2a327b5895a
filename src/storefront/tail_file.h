#pragma once
// Shop files that grow at their end (orders.json, analytics.json): read once with a scan that
// notes where values start and end instead of building them, and changed by rewriting only
// their tail through a journal beside the file, so a killed process's successor can finish
// the write.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/tovrane_utils.h"

namespace tovrane::storefront {

namespace fs = std::filesystem;

class ScanText;

// What scan_json reports. Depth 0 is the document's value, 1 its elements or members, and so
// on. `kind` is the value's first byte ('{', '[', '"', or that of a number or literal).
class JsonScanVisitor {
 public:
  virtual ~JsonScanVisitor() = default;
  virtual void value_start(int depth, size_t at, char kind) = 0;
  // `end` is one past the value's last byte.
  virtual void value_end(int depth, size_t start, size_t end, char kind) = 0;
  // The key of the member that follows, at the member's depth, as the file spells it
  // (between the quotes, escapes not undone).
  virtual void key(int depth, std::string_view raw) = 0;
  // The first offset the visitor may still read through scanned(); a scan of a file keeps
  // only the bytes from there on (and those of the value it is reading).
  virtual size_t keep_from() const { return 0; }

 protected:
  // Bytes [start, end) of the text being scanned, during the scan's calls: those of the
  // value or key being reported, and any from keep_from() on.
  std::string_view scanned(size_t start, size_t end) const;

 private:
  friend class ScanText;
  const ScanText* text_ = nullptr;
};

// Checks the text is one JSON value (strict: valid UTF-8, no control characters in strings,
// nothing but white space around it) and reports its values to the visitor as it goes. False
// when it is not; the visitor may have seen part of it.
bool scan_json(std::string_view text, JsonScanVisitor& v);
// The same over a file read in pieces of 1 MiB, holding only what the scan and the visitor
// still need (no buffer of the file's size is made). Nothing when the file cannot be opened
// or read (*error is then the system's error number: EACCES, EISDIR, EIO...); *size is the
// bytes read (the file's size when the scan reached its end).
std::optional<bool> scan_json_file(const fs::path& path, JsonScanVisitor& v, unsigned long long* size = nullptr,
                                   int* error = nullptr);

// The text a JSON string spells, from what stands between its quotes.
std::string json_string_text(std::string_view raw);

// A file read whole with one read of its size; nothing when it cannot be read.
std::optional<std::string> read_file_whole(const fs::path& path);
// Bytes [at, at + length) of a file; throws when the file cannot be read or is shorter.
std::string read_file_range(const fs::path& path, unsigned long long at, size_t length);

// Replaces the file's bytes from `at` on with `tail`: the tail goes to <file>.journal first
// (replaced atomically and flushed), then into the file, which is cut after it and flushed, then
// the journal is removed. The journal's first line says where the tail goes and what the file
// held when it was written: the inode, the offset, the file's size, a checksum of the bytes it
// keeps just before the offset and one of those the tail replaces, and the tail's length and
// checksum; the tail follows, then the bytes it replaces. The file as written. Throws (std::system_error for a failed
// read or write) when it cannot write, or when the file is no longer the one of the inode (it was replaced: nothing is
// written then, no journal either).
shared::FileStat write_tail(const fs::path& file, unsigned long long inode, unsigned long long at,
                            std::string_view tail);

// Completes a write_tail that a stopped process left in the file's journal.
enum class TailJournal {
  none,        // there was no journal
  finished,    // its tail was written into the file
  kept_aside,  // it does not fit the file as it is now: renamed to <journal>.unmatched-<time>
  set_aside,   // it could not be read, or is not whole: renamed to <journal>.corrupt-<time>
};
struct TailJournalResult {
  TailJournal what = TailJournal::none;
  fs::path aside;   // where the journal went (kept_aside, set_aside)
  std::string why;  // why it was not used
  bool operator==(TailJournal w) const { return what == w; }
};
// A journal is matched to the file by what it records, never by the file's inode or device (the
// same file, after later writes, or a journal put back from a backup beside the file it once
// named, must not be written over; a copy or a restore of the folder, with new inodes, is
// completed as the folder it came from would have been): the kept bytes before the offset must be
// as recorded, and the bytes from the offset on must be what a write of this tail over the
// replaced bytes the journal keeps, stopped somewhere, leaves (the replaced bytes untouched, or
// the tail's first bytes and then the rest of the replaced bytes, or the whole tail alone). A
// journal of earlier versions that keeps only the replaced bytes' checksum is matched by it and
// the length (a part-written tail only in a file that does not read whole); one that records
// only inode and offset is completed only where it cuts nothing: the file from the offset on is
// the tail's first bytes, the file as it stands does not read as one JSON value, and does with the
// tail written. A journal that does not match is kept aside, never removed, and the file is left
// as it stands.
// Throws (std::system_error with the system's error) when the journal exists but cannot be asked
// about or read, or its tail not written (the file must then not be read, nor moved aside, while
// the journal can still mend it).
TailJournalResult finish_tail_journal(const fs::path& file);
// What finish_tail_journal did, as the log says it ("" for none); only `finished` is not an error.
std::string journal_outcome_text(const fs::path& file, const TailJournalResult& r);
fs::path tail_journal_path(const fs::path& file);

// The temporary files that a process killed in the middle of an atomic replace of the file or of
// its journal left beside it (".<name>.XXXXXX.tmp", ".<name>.journal.XXXXXX.tmp"). Only the
// holder of the file's lock may remove them: another process's write may be using one.
std::vector<fs::path> leftover_temporaries(const fs::path& file);

}  // namespace tovrane::storefront
