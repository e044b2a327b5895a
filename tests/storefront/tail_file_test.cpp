// The scan that indexes shop files without parsing them: it must accept exactly what the
// JSON reader accepts, and report each value's bounds as the text holds them. The write of a
// file's tail in place, through its journal.
#include "storefront/tail_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"

namespace tovrane::storefront {
namespace {

struct ScanNoop : JsonScanVisitor {
  void value_start(int, size_t, char) override {}
  void value_end(int, size_t, size_t, char) override {}
  void key(int, std::string_view) override {}
};

TEST(TailFileTest, ScanAcceptsWhatTheReaderAccepts) {
  const std::vector<std::string> docs = {
      "[]",
      "{}",
      " [1, -0.5e+3, true, false, null, \"x\"] ",
      "\xEF\xBB\xBF[1]",
      R"({"a": {"b": [[], {}, "]}\"\\"]}, "c": "\u00e9\ud83d\ude00"})",
      "[\"caf\xC3\xA9\", \"\xF0\x9F\x98\x80\"]",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":}",
      "[01]",
      "[1.]",
      "[1e]",
      "[-]",
      "[tru]",
      "[\"tab\there\"]",
      "[\"bad \\x escape\"]",
      "[\"\\u12\"]",
      "[\"\xC3\"]",
      "[\"\xC0\xAF\"]",
      "[\"\xED\xA0\x80\"]",
      "[1] [2]",
      "[1]]",
      "[[1]",
      "{\"a\":1,}",
      "",
      "   ",
  };
  for (const auto& d : docs) {
    ScanNoop v;
    EXPECT_EQ(scan_json(d, v), nlohmann::json::accept(d)) << d;
  }
}

// Every value's reported bounds hold that value's text, at its depth; keys come before
// their values.
TEST(TailFileTest, ScanReportsBoundsAndKeys) {
  struct ScanLog : JsonScanVisitor {
    std::string_view text;
    std::vector<std::string> log;
    void value_start(int, size_t, char) override {}
    void value_end(int depth, size_t start, size_t end, char) override {
      log.push_back(std::to_string(depth) + ":" + std::string(text.substr(start, end - start)));
    }
    void key(int depth, std::string_view raw) override {
      log.push_back(std::to_string(depth) + "=" + std::string(raw));
    }
  } v;
  const std::string doc = R"([ {"k\"1": "a]b", "n": [1, {}]}, 7 ])";
  v.text = doc;
  ASSERT_TRUE(scan_json(doc, v));
  const std::vector<std::string> expected = {
      R"(2=k\"1)", R"(2:"a]b")", "2=n", "3:1", "3:{}", "2:[1, {}]", R"(1:{"k\"1": "a]b", "n": [1, {}]})",
      "1:7",       "0:" + doc,
  };
  EXPECT_EQ(v.log, expected);
  EXPECT_EQ(json_string_text(R"(k\"1\u00e9)"), "k\"1\xC3\xA9");
}

// A file is scanned in pieces of 1 MiB: wherever a piece ends inside a value, the scan reports
// what it reports over the whole text, and judges the file as the JSON reader does.
TEST(TailFileTest, FileScanMatchesTheWholeTextWhereverAPieceEnds) {
  struct Collect : JsonScanVisitor {
    std::vector<std::string> log;
    void value_start(int, size_t, char) override {}
    void value_end(int depth, size_t start, size_t end, char kind) override {
      std::string line = std::to_string(depth) + "@" + std::to_string(start) + "-" + std::to_string(end);
      if (kind != '{' && kind != '[') line += ":" + std::string(scanned(start, end));
      log.push_back(line);
    }
    void key(int depth, std::string_view raw) override {
      log.push_back(std::to_string(depth) + "=" + std::string(raw));
    }
    size_t keep_from() const override { return SIZE_MAX; }  // holds nothing but the value it reads
  };
  testkit::TempDir dir;
  constexpr size_t kPiece = 1 << 20;
  const std::vector<std::string> tokens = {
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
      "\"a\\u00e9\\\"b\"",
      "-12.5e+3",
      "true",
      "null",
      "1234567",
      "{\"key\\\"x\": false}",  // a key across the end
      "\"bad \\x\"",
      "tru",
      "1.",
      "\"\xC3\"",  // refused, whole or in pieces
  };
  for (const auto& token : tokens) {
    for (size_t cut = 0; cut <= token.size(); ++cut) {
      // "[" + a filler string + ", " puts the token's first byte `cut` bytes before the end
      // of the first piece.
      const size_t filler = kPiece - cut - 5;
      std::string doc = "[\"" + std::string(filler, 'a') + "\", " + token + ", 7]\n";
      ASSERT_EQ(doc.find(token, filler), kPiece - cut);
      Collect whole, piecewise;
      const bool whole_ok = scan_json(doc, whole);
      EXPECT_EQ(whole_ok, nlohmann::json::accept(doc)) << token;
      unsigned long long size = 0;
      auto read = scan_json_file(dir.write("doc.json", doc), piecewise, &size);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, whole_ok) << token << " cut " << cut;
      EXPECT_EQ(piecewise.log, whole.log) << token << " cut " << cut;
      if (whole_ok) {
        EXPECT_EQ(size, doc.size());
      }
    }
  }
  // Small files, judged as the reader judges them; a missing file cannot be read.
  for (const std::string d : {"[1, \"x\"]", "[1 2]", "", "{\"a\":1,}", "[tru]", " {} "}) {
    Collect v;
    EXPECT_EQ(scan_json_file(dir.write("small.json", d), v), std::optional<bool>(nlohmann::json::accept(d))) << d;
  }
  Collect v;
  EXPECT_FALSE(scan_json_file(dir / "missing.json", v).has_value());
}

// A tail write that fails part way (here: the file may grow no further, as on a full disk)
// keeps its journal, which completes the file on the next read; a file replaced since it was
// read is left alone, and so is the journal that no longer fits it.
TEST(TailFileTest, AWriteThatFailsPartWayIsCompletedFromItsJournal) {
  testkit::TempDir dir;
  const std::string head = "[\"" + std::string(10000, 'a') + "\"";
  const std::string tail = ", \"" + std::string(2000, 'b') + "\"]\n";
  const auto file = dir.write("orders.json", head + "]\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const auto inode = static_cast<unsigned long long>(st.st_ino);

  auto* before = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit low = old;
  low.rlim_cur = head.size() + 500;  // the journal fits; the file takes 500 bytes of the tail
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  bool threw = false;
  try {
    write_tail(file, inode, head.size(), tail);
  } catch (const std::exception&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, before);
  EXPECT_TRUE(threw);
  EXPECT_FALSE(nlohmann::json::accept(dir.read("orders.json")));  // half written
  ASSERT_TRUE(std::filesystem::exists(tail_journal_path(file)));

  EXPECT_EQ(finish_tail_journal(file), TailJournal::finished);
  EXPECT_EQ(dir.read("orders.json"), head + tail);
  EXPECT_FALSE(std::filesystem::exists(tail_journal_path(file)));

  // Replaced by a rename since it was read: refused, the new file and its name left as they are.
  const auto replaced = dir.write("replaced.json", "[1]\n");
  std::filesystem::rename(replaced, file);
  EXPECT_THROW(write_tail(file, inode, head.size(), tail), std::runtime_error);
  EXPECT_EQ(dir.read("orders.json"), "[1]\n");
  EXPECT_FALSE(std::filesystem::exists(tail_journal_path(file)));
}

// A journal is matched to its file by what it records, not by the file's inode: a copy of the
// folder (every file a new inode) taken at any point of a write that was cut short is completed
// as the original would be. A file that is not the one the journal was written for (the bytes
// before its tail changed, or more than the write leaves after them) keeps its text, and the
// journal is kept aside, never removed; a journal whose tail is not whole is set aside. A journal
// of earlier versions (inode and offset only) is completed on a copy only when that mends a file
// that does not read and cuts nothing it holds (a book that lost only its closing bracket keeps the
// orders after the journal's offset).
TEST(TailFileTest, AJournalIsMatchedToItsFileByWhatItRecords) {
  testkit::TempDir dir;
  const std::string head = "[\"" + std::string(100000, 'a') + "\", \"" + std::string(10, 'k') + "\"";
  const std::string before = head + "]\n";
  const std::string tail = ", \"" + std::string(2000, 'b') + "\"]\n";
  const std::string after = head + tail;
  const auto file = dir.write("orders.json", before);
  const auto journal = tail_journal_path(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);

  // A write cut short: the journal it leaves, and the file as it is then.
  auto* handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit low = old;
  low.rlim_cur = head.size() + 500;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  EXPECT_THROW(write_tail(file, st.st_ino, head.size(), tail), std::system_error);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, handler);
  const auto recorded = dir.read("orders.json.journal");
  const auto cut = dir.read("orders.json");
  ASSERT_EQ(cut, after.substr(0, head.size() + 500));
  // The original stays linked under another name: no copy made below can be given its inode.
  std::filesystem::create_hard_link(file, dir / "original");
  const std::string older_head =
      "{\"inode\":" + std::to_string(st.st_ino) + ",\"offset\":" + std::to_string(head.size()) + "}\n";

  std::string changed_before = before;
  changed_before[head.size() - 3] = 'z';  // one of the kept bytes
  std::string damaged = recorded;
  damaged[damaged.size() - 10] = 'c';
  struct Case {
    const char* what;
    std::string file, journal;
    TailJournal outcome;
    std::string expected;  // the file after
  } cases[] = {
      {"copied where the write was cut", cut, recorded, TailJournal::finished, after},
      {"copied before the first byte was written", before, recorded, TailJournal::finished, after},
      {"copied before the journal was removed", after, recorded, TailJournal::finished, after},
      {"copied with one of its bytes written", after.substr(0, head.size() + 1) + before.substr(head.size() + 1),
       recorded, TailJournal::finished, after},
      {"another version: a kept byte differs", changed_before, recorded, TailJournal::kept_aside, changed_before},
      {"a later version: more after the tail", after.substr(0, after.size() - 2) + ", \"c\"]\n", recorded,
       TailJournal::kept_aside, after.substr(0, after.size() - 2) + ", \"c\"]\n"},
      {"a shorter version", head.substr(0, 50), recorded, TailJournal::kept_aside, head.substr(0, 50)},
      {"a version of the same size that differs after the offset", head + "] ", recorded, TailJournal::kept_aside,
       head + "] "},
      {"its tail is not whole", cut, damaged, TailJournal::set_aside, cut},
      {"earlier journal, copied where the write was cut", cut, older_head + tail, TailJournal::finished, after},
      {"earlier journal, copy that reads whole", before, older_head + tail, TailJournal::kept_aside, before},
      {"earlier journal beside a book that lost only its closing bracket", head + ", \"c1\", \"c2\"", older_head + tail,
       TailJournal::kept_aside, head + ", \"c1\", \"c2\""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(journal);
    shared::write_text_atomic(file, c.file);  // a new inode, as a copy has
    shared::write_text_atomic(journal, c.journal);
    const auto r = finish_tail_journal(file);
    EXPECT_EQ(r.what, c.outcome) << c.what << ": " << r.why;
    EXPECT_EQ(dir.read("orders.json"), c.expected) << c.what;
    EXPECT_FALSE(std::filesystem::exists(journal)) << c.what;
    if (c.outcome == TailJournal::finished) continue;
    // Kept beside the file under a name of its own.
    ASSERT_FALSE(r.aside.empty()) << c.what;
    EXPECT_EQ(dir.read(r.aside.filename().string()), c.journal) << c.what;
    EXPECT_EQ(
        r.aside.filename().string().rfind(
            c.outcome == TailJournal::set_aside ? "orders.json.journal.corrupt-" : "orders.json.journal.unmatched-", 0),
        0u)
        << r.aside;
    std::filesystem::remove(r.aside);
  }
  EXPECT_EQ(finish_tail_journal(file), TailJournal::none);
}

// A journal as its format is described: a first line naming where the tail goes and what the
// file held (checksums of the kept and the replaced bytes), then the tail, then the replaced bytes.
std::string journal_of(const std::string& file_text, unsigned long long inode, size_t at, const std::string& tail) {
  auto crc = [](std::string_view b) {
    return static_cast<unsigned long long>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), b.size()));
  };
  const size_t kept_from = at > 65536 ? at - 65536 : 0;
  const std::string replaced = file_text.substr(at);
  nlohmann::json head = {{"inode", inode},
                         {"offset", at},
                         {"size", file_text.size()},
                         {"kept_from", kept_from},
                         {"kept_crc", crc(std::string_view(file_text).substr(kept_from, at - kept_from))},
                         {"replaced_crc", crc(replaced)},
                         {"tail_length", tail.size()},
                         {"tail_crc", crc(tail)},
                         {"replaced_length", replaced.size()}};
  return head.dump() + "\n" + tail + replaced;
}

// On a copy, a journal that keeps the bytes it replaces completes only what its own write left:
// an order's status changed in place (the tail as long as what it replaces) or an order removed
// (a shorter tail), at any point of the write; a copy whose bytes after the offset changed since
// (a later write of another status) keeps them.
TEST(TailFileTest, ACopyIsCompletedOnlyWhereItsWriteLeftIt) {
  testkit::TempDir dir;
  const std::string head = "[{\"id\": 1, \"status\": \"paid\"}";
  const std::string pending = R"(, {"id": 2, "status": "pending", "notice": "owed"}])";
  const std::string shipped = R"(, {"id": 2, "status": "shipped", "notice": "owed"}])";
  const std::string noticed = R"(, {"id": 2, "status": "pending", "notice": "sent"}])";
  const auto file = dir.write("orders.json", head + pending);
  const auto journal = tail_journal_path(file);
  const unsigned long long no_inode = 1;  // never a copy's
  const std::string to_shipped = journal_of(head + pending, no_inode, head.size(), shipped);
  const std::string removal = journal_of(head + shipped, no_inode, head.size(), "]");
  const auto part = [&](const std::string& tail, const std::string& old, size_t k) {
    return head + tail.substr(0, k) + (k < old.size() ? old.substr(k) : "");
  };
  struct Case {
    const char* what;
    std::string file, journal;
    TailJournal outcome;
    std::string expected;
  } cases[] = {
      {"status: nothing written", head + pending, to_shipped, TailJournal::finished, head + shipped},
      {"status: written up to the changed word", part(shipped, pending, 23), to_shipped, TailJournal::finished,
       head + shipped},
      {"status: half the changed word written", part(shipped, pending, 26), to_shipped, TailJournal::finished,
       head + shipped},
      {"status: all written", head + shipped, to_shipped, TailJournal::finished, head + shipped},
      {"status: a later write sent the notice", head + noticed, to_shipped, TailJournal::kept_aside, head + noticed},
      {"status: the copy's end was overwritten", head + std::string(pending.size(), '#'), to_shipped,
       TailJournal::kept_aside, head + std::string(pending.size(), '#')},
      {"removal: nothing written", head + shipped, removal, TailJournal::finished, head + "]"},
      {"removal: written, not yet cut", head + "]" + shipped.substr(1), removal, TailJournal::finished, head + "]"},
      {"removal: written and cut", head + "]", removal, TailJournal::finished, head + "]"},
      {"removal: cut elsewhere", head + "]]", removal, TailJournal::kept_aside, head + "]]"},
  };
  for (const auto& c : cases) {
    shared::write_text_atomic(file, c.file);
    shared::write_text_atomic(journal, c.journal);
    const auto r = finish_tail_journal(file);
    EXPECT_EQ(r.what, c.outcome) << c.what << ": " << r.why;
    EXPECT_EQ(dir.read("orders.json"), c.expected) << c.what;
    EXPECT_FALSE(std::filesystem::exists(journal)) << c.what;
    if (!r.aside.empty()) std::filesystem::remove(r.aside);
  }
}

// A journal put back beside the very file it was written for (a backup's "restore what is
// missing"), after later writes: the file keeps its inode, yet nothing the later writes put there
// is undone; only a file still holding what the journal replaced, or a part-written tail over it,
// is completed. A journal of an earlier version that keeps only the replaced bytes' checksum
// takes a part-written tail only in a file that does not read whole.
TEST(TailFileTest, AJournalPutBackBesideItsOwnFileUndoesNoLaterWrite) {
  testkit::TempDir dir;
  const std::string head = "[\n  {\"id\": 1, \"notice\": \"sent\"}";
  const std::string first = ",\n  {\"id\": 2, \"notice\": \"owed\"}\n]";
  const std::string close = "\n]";
  const auto file = dir.write("orders.json", head + close);
  const auto journal = tail_journal_path(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string recorded = journal_of(head + close, st.st_ino, head.size(), first);
  // The same journal as an earlier version wrote it: the replaced bytes' checksum, not the bytes.
  auto older_head = nlohmann::json::parse(recorded.substr(0, recorded.find('\n')));
  older_head.erase("replaced_length");
  const std::string older = older_head.dump() + "\n" + first;

  const std::string sent = ",\n  {\"id\": 2, \"notice\": \"sent\"}\n]";  // as long as `first`
  const std::string later = first.substr(0, first.size() - 2) + ",\n  {\"id\": 3, \"notice\": \"owed\"}\n]";
  struct Case {
    const char* what;
    std::string file, journal;
    TailJournal outcome;
    std::string expected;
  } cases[] = {
      {"written whole, then a later order", head + later, recorded, TailJournal::kept_aside, head + later},
      {"written whole, then the same size changed after the offset", head + sent, recorded, TailJournal::kept_aside,
       head + sent},
      {"cut where its write stopped", head + first.substr(0, 9), recorded, TailJournal::finished, head + first},
      {"nothing written yet", head + close, recorded, TailJournal::finished, head + first},
      {"earlier journal: the same size changed after the offset", head + sent, older, TailJournal::kept_aside,
       head + sent},
      {"earlier journal: a later order", head + later, older, TailJournal::kept_aside, head + later},
      {"earlier journal: cut where its write stopped", head + first.substr(0, 9), older, TailJournal::finished,
       head + first},
  };
  for (const auto& c : cases) {
    // Written in place: the file keeps the inode the journal names.
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << c.file;
    }
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, st.st_ino) << c.what;
    shared::write_text_atomic(journal, c.journal);
    const auto r = finish_tail_journal(file);
    EXPECT_EQ(r.what, c.outcome) << c.what << ": " << r.why;
    EXPECT_EQ(dir.read("orders.json"), c.expected) << c.what;
    EXPECT_FALSE(std::filesystem::exists(journal)) << c.what;
    if (c.outcome == TailJournal::kept_aside) {
      ASSERT_FALSE(r.aside.empty()) << c.what;
      EXPECT_EQ(dir.read(r.aside.filename().string()), c.journal) << c.what;
      EXPECT_NE(journal_outcome_text(file, r).find("does not fit the file"), std::string::npos);
    }
    if (!r.aside.empty()) std::filesystem::remove(r.aside);
  }
}

// What a process killed in an atomic replace leaves beside a file: its temporaries, and only them.
TEST(TailFileTest, LeftoverTemporariesAreThoseOfTheFileAndItsJournal) {
  testkit::TempDir dir;
  const auto file = dir.write("orders.json", "[]");
  for (const char* name :
       {".orders.json.a1B2c3.tmp", ".orders.json.journal.Zx9Yw8.tmp", ".orders.json.lock", "orders.json.journal",
        ".orders.json.journal.unmatched-1.tmp", ".analytics.json.Q1w2E3.tmp", "orders.json.a1B2c3.tmp"})
    dir.write(name, "x");
  auto found = leftover_temporaries(file);
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".orders.json.a1B2c3.tmp", ".orders.json.journal.Zx9Yw8.tmp"}));
}

}  // namespace
}  // namespace tovrane::storefront
