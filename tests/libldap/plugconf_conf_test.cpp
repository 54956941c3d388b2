// Tests of the plugin configuration file: the line format, reading streams
// of any bytes, the bounds of a read, the search through QORLDAP_CONF, /etc
// and /usr/ldap, and the read-once rule. Every case that reads through
// ldap_read_conf_file runs in a child process, since the file is read once
// per process.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "memory.h"
#include "plugconf.h"
#include "process_state.h"

namespace {

using qorldap::CharPtr;
using qorldap_test::RunInChild;
using qorldap_test::ScopedEnv;
using qorldap_test::ScopedSystemFile;
using qorldap_test::SystemConfLock;
using qorldap_test::TempDir;
using qorldap_test::TraceLog;

using OptStr = std::optional<std::string>;

// Keeps a null field apart from an empty one: nullptr gives nullopt, "" gives an empty string. The
// text is copied, so the result outlives the entry it came from.
OptStr opt(const char *s) { return s != nullptr ? OptStr(s) : std::nullopt; }

// An entry's six fields, comparable and printable.
struct Fields {
    // The order matters: fields_of and the expected rows of the tests fill these by position. A
    // row of {} leaves all six absent.
    OptStr keyword, type, subtype, path, init, paramlist;
    bool operator==(const Fields &) const = default;
};

// Copies the texts out, so the result can still be compared after the entry is freed or its line
// buffer is gone.
Fields fields_of(const LDAP_Conf_File_Data &d) {
    return {opt(d.keyword),           opt(d.plugin_info.type), opt(d.plugin_info.subtype),
            opt(d.plugin_info.path),  opt(d.plugin_info.init), opt(d.plugin_info.paramlist)};
}

// Lets GoogleTest print a mismatch readably. The brackets show leading and trailing blanks or a
// '\r' in a field, and "null" marks an absent one.
std::ostream &operator<<(std::ostream &os, const Fields &f) {
    for (const OptStr *s : {&f.keyword, &f.type, &f.subtype, &f.path, &f.init, &f.paramlist}) {
        os << (*s ? "[" + **s + "]" : std::string("null")) << ' ';
    }
    return os;
}

// The entries of the list of head, in list order.
std::vector<LDAP_Conf_File *> entries_of(LDAP_Conf_File *head) {
    // The walk starts at head->list.next, so the head itself is not returned. The cast from a link
    // to its entry holds because the link is the first member of LDAP_Conf_File; moving that
    // member would break it.
    std::vector<LDAP_Conf_File *> out;
    for (LDAP_Linked_List *n = head->list.next; n != nullptr; n = n->next) {
        out.push_back(reinterpret_cast<LDAP_Conf_File *>(n));
    }
    return out;
}

std::vector<Fields> fields_of_list(LDAP_Conf_File *head) {
    std::vector<Fields> out;
    for (LDAP_Conf_File *e : entries_of(head)) out.push_back(fields_of(e->data));
    return out;
}

// The entry's text: the bytes after its LDAP_Conf_File, up to the end of
// its block as the allocator reports it.
const char *text_of(const LDAP_Conf_File *e) {
    // Valid for entries that ldap_process_conf_data made, where the line's text follows the entry
    // in one block laid out as LDAP_Conf_File_Databuff. A key or a list head on the stack has no
    // such text.
    return reinterpret_cast<const char *>(e) + offsetof(LDAP_Conf_File_Databuff, data);
}
const char *block_end(LDAP_Conf_File *e) {
    // malloc_usable_size may report more than was asked for, so this end can lie a few bytes past
    // the requested size. The argument must be the start of a heap block.
    return reinterpret_cast<const char *>(e) + malloc_usable_size(e);
}

// Releases entries that a test read into a list of its own.
void release_list(LDAP_Conf_File *head) {
    // entries_of has collected every pointer before the first free, so no link is read from a
    // freed entry. One free per entry is enough, as its fields point into the same block. A list
    // with an entry on the stack must not come here.
    for (LDAP_Conf_File *e : entries_of(head)) std::free(e);
    head->list = LDAP_Linked_List{};
}

// A stream that holds bytes, any bytes.
struct Stream {
    // The bytes are written by count, so NULs are kept. The rewind is needed both to read from the
    // start and to switch the stream from writing to reading.
    explicit Stream(const std::string &bytes) : fp(std::tmpfile()) {
        if (fp != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), fp);
            std::rewind(fp);
        }
    }
    ~Stream() {
        if (fp != nullptr) std::fclose(fp);
    }
    // Null if no temporary file could be made; ldap_process_conf_data then gives LDAP_PARAM_ERROR,
    // so a test that skips the check still fails at its read.
    FILE *fp;
};

// A key for lookups.
LDAP_Conf_File key_of(const char *keyword, const char *type, const char *subtype) {
    // The key borrows the caller's strings, which must outlive it. The const_cast is there because
    // the fields are plain char pointers; path, init and paramlist stay null.
    LDAP_Conf_File key{};
    key.data.keyword = const_cast<char *>(keyword);
    key.data.plugin_info.type = const_cast<char *>(type);
    key.data.plugin_info.subtype = const_cast<char *>(subtype);
    return key;
}

// ---- One line ----------------------------------------------------------------------

TEST(ConfLine, Table) {
    // A result of 0 means an entry, 1 means the line gives none. Four words are required. '#'
    // makes a comment only in the first column; after a blank it is an ordinary keyword. One
    // separator after init is consumed and further blanks belong to the parameter list: "init   -a
    // b\tc" gives "  -a b", ending at the tab. '\r' is no separator, so it stays in the path.
    struct Case {
        const char *line;
        int rc;
        Fields fields;
    } cases[] = {
        {"plugin sasl EXAMPLE /opt/plugins/libexample.a example_init\t-debug 1\n", 0,
         {"plugin", "sasl", "EXAMPLE", "/opt/plugins/libexample.a", "example_init", "-debug 1"}},
        {"#plugin sasl A /p/a.a\n", 1, {}},
        {"  # plugin sasl A\n", 0, {"#", "plugin", "sasl", "A", std::nullopt, std::nullopt}},
        {"plugin sasl A\n", 1, {}},
        {"plugin sasl A /p/a.a\n", 0, {"plugin", "sasl", "A", "/p/a.a", std::nullopt, std::nullopt}},
        {"plugin sasl A /p/a.a", 0, {"plugin", "sasl", "A", "/p/a.a", std::nullopt, std::nullopt}},
        {"k t s p init   -a b\tc\n", 0, {"k", "t", "s", "p", "init", "  -a b"}},
        {"k t s p init\t\t\nx y\tz", 0, {"k", "t", "s", "p", "init", "x y"}},  // tabs and newlines skipped
        {"k t s p init  \n", 0, {"k", "t", "s", "p", "init", " "}},
        {"k t s p init \n", 0, {"k", "t", "s", "p", "init", std::nullopt}},
        {"k t s p init", 0, {"k", "t", "s", "p", "init", std::nullopt}},
        {"\t k \t\t t   s\tp\r\n", 0, {"k", "t", "s", "p\r", std::nullopt, std::nullopt}},
        {"", 1, {}},
        {"\n", 1, {}},
        {" \t \n", 1, {}},
        {"a#b c# #d e#", 0, {"a#b", "c#", "#d", "e#", std::nullopt, std::nullopt}},
    };
    // Each case parses a fresh zeroed copy. Copying at most sizeof(buf) - 1 bytes leaves the last
    // byte NUL. The fields are compared only on 0, since a refused line promises nothing about
    // them.
    for (const auto &c : cases) {
        char buf[LDAP_CONF_LINE_SIZE] = {};
        std::strncpy(buf, c.line, sizeof(buf) - 1);
        LDAP_Conf_File link{};
        EXPECT_EQ(ldap_process_conf_linedata(&link, buf), c.rc) << c.line;
        if (c.rc == 0) {
            EXPECT_EQ(fields_of(link.data), c.fields) << c.line;
        }
    }
    char buf[] = "k t s p";
    // A null link gives 1, the same result as a line that is no entry, not LDAP_PARAM_ERROR as in
    // the stream functions.
    EXPECT_EQ(ldap_process_conf_linedata(nullptr, buf), 1);
}

// ---- Streams --------------------------------------------------------------------------

TEST(ConfData, EntriesInFileOrderEachInABlockAsLongAsItsLine) {
    // Six lines, three entries: the comment, the two-word line and the empty line are passed over
    // without failing the read. The last line counts because its '#' follows blanks.
    Stream s("# a comment\n"
             "plugin sasl ONE /p/one.a\n"
             "too short\n"
             "\n"
             "plugin sasl TWO /p/two.a two_init\tparams here\n"
             "  #x t s p\n");
    ASSERT_NE(s.fp, nullptr);
    LDAP_Conf_File head{};
    ASSERT_EQ(ldap_process_conf_data(s.fp, &head), LDAP_SUCCESS);
    std::vector<Fields> expected = {
        {"plugin", "sasl", "ONE", "/p/one.a", std::nullopt, std::nullopt},
        {"plugin", "sasl", "TWO", "/p/two.a", "two_init", "params here"},
        {"#x", "t", "s", "p", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(fields_of_list(&head), expected);
    // Worked out for the first: "plugin sasl ONE /p/one.a" is 24 characters, and the newline makes
    // 25. These must change together with the lines above.
    const size_t line_lengths[] = {25, 46, 11};  // with the newline
    std::vector<LDAP_Conf_File *> entries = entries_of(&head);
    ASSERT_EQ(entries.size(), 3u);
    for (size_t i = 0; i < entries.size(); i++) {
        LDAP_Conf_File *e = entries[i];
        // Each link points back at the data of its own entry, in the same block.
        EXPECT_EQ(e->list.data_ptr, &e->data);
        // The block holds the line from its first byte, leading blanks included. For "  #x t s p"
        // the keyword therefore starts at offset 2 of the text.
        EXPECT_EQ(e->data.keyword, text_of(e) + std::strspn(text_of(e), " "));
        // The line and its NUL, give or take the allocator's rounding.
        size_t needed = offsetof(LDAP_Conf_File_Databuff, data) + line_lengths[i] + 1;
        EXPECT_GE(malloc_usable_size(e), needed) << i;
        // The upper bound shows that blocks are cut to the line: one with room for a full 511-byte
        // piece would exceed it for all three entries.
        EXPECT_LE(malloc_usable_size(e), needed + 2 * alignof(std::max_align_t)) << i;
    }
    release_list(&head);
}

TEST(ConfData, LongLineIsParsedIn511BytePieces) {
    // 600 bytes with the newline: a piece of 511 bytes, then one of 89.
    std::string first = "k t s " + std::string(505, 'p');
    // 9 bytes of "k2 t2 s2 ", 77 of 'q' and 3 of " z\n" make 89, and "k t s " with 505 'p' makes
    // 511. The lengths are exact on purpose: with one 'p' less, the first piece would also take
    // the 'k' of "k2" into its path.
    std::string second = "k2 t2 s2 " + std::string(77, 'q') + " z\n";
    ASSERT_EQ(first.size() + second.size(), 600u);
    Stream s(first + second + "k3 t3 s3 p3\n");
    LDAP_Conf_File head{};
    ASSERT_EQ(ldap_process_conf_data(s.fp, &head), LDAP_SUCCESS);
    // Each piece is parsed as a line of its own, so the one long line gives two entries. The k3
    // entry shows that reading is back in step with the newlines afterwards.
    std::vector<Fields> expected = {
        {"k", "t", "s", std::string(505, 'p'), std::nullopt, std::nullopt},
        {"k2", "t2", "s2", std::string(77, 'q'), "z", std::nullopt},
        {"k3", "t3", "s3", "p3", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(fields_of_list(&head), expected);
    release_list(&head);
}

TEST(ConfData, NulBytesAndMissingFinalNewline) {
    // The count 26 covers the embedded NUL: 7 characters, the NUL, 17 hidden ones and the newline.
    // Without it the string would end at the NUL. The entry ends there too, and the hidden words
    // neither extend it nor leak into the next line.
    Stream s(std::string("k t s p\0hidden words here\n", 26) + "k2 t2 s2 p2 i2\tlast");
    LDAP_Conf_File head{};
    ASSERT_EQ(ldap_process_conf_data(s.fp, &head), LDAP_SUCCESS);
    std::vector<Fields> expected = {
        {"k", "t", "s", "p", std::nullopt, std::nullopt},
        {"k2", "t2", "s2", "p2", "i2", "last"},
    };
    EXPECT_EQ(fields_of_list(&head), expected);
    release_list(&head);
}

TEST(ConfData, AnyBytesStayInsideTheirBlock) {
    // The fixed seed and the direct use of rng(), without a library distribution, give the same
    // bytes on each run, so the round number in a failure is enough to repeat it.
    std::mt19937 rng(20240611);
    // The explicit length 8 keeps the NUL and the two bytes after it in the alphabet.
    const std::string alphabet = std::string(" \t\n#\r\0\x80\xff", 8) + "abcXYZ/.";
    for (int round = 0; round < 300; round++) {
        // Lengths run from 0 to 2999, so an empty stream and lines longer than one piece are
        // possible.
        std::string bytes(rng() % 3000, '\0');
        for (char &b : bytes) {
            // About a quarter of the bytes are drawn from all 256 values. The rest come from 16
            // characters that include blank, tab and newline, so that words and lines form often
            // enough to give entries.
            b = rng() % 4 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
        }
        Stream s(bytes);
        LDAP_Conf_File head{};
        ASSERT_EQ(ldap_process_conf_data(s.fp, &head), LDAP_SUCCESS) << "round " << round;
        for (LDAP_Conf_File *e : entries_of(&head)) {
            const char *end = block_end(e);
            const LDAP_File_Plugin_Info &p = e->data.plugin_info;
            for (const char *f : {e->data.keyword, p.type, p.subtype, p.path, p.init, p.paramlist}) {
                if (f == nullptr) continue;
                // The order of the two checks matters: f must lie inside the block before end - f
                // can serve as the length of the search for its terminator.
                ASSERT_TRUE(f >= text_of(e) && f < end) << "round " << round;
                ASSERT_NE(std::memchr(f, '\0', static_cast<size_t>(end - f)), nullptr) << "round " << round;
            }
            // The path is the fourth required word, so an entry without one must not be listed.
            // Init and paramlist may be null, which the loop above skips.
            ASSERT_NE(p.path, nullptr) << "round " << round;
        }
        release_list(&head);
    }
}

// A read takes at most LDAP_CONF_MAX_FILE_BYTES bytes and
// LDAP_CONF_MAX_ENTRIES entries. Past either bound it stops reading and
// fails, through ldap_process_conf_data and ldap_read_conf_file alike, with
// nothing attached: a list keeps only what it held before.
TEST(ConfData, ReadIsBoundedInBytesAndEntries) {
    constexpr size_t kBytes = LDAP_CONF_MAX_FILE_BYTES;
    constexpr int kEntries = LDAP_CONF_MAX_ENTRIES;
    // Numbered subtypes make each entry distinct, so the last one listed can be told by its
    // number.
    auto entries = [](int n) {
        std::string text;
        for (int i = 0; i < n; i++) text += "plugin sasl S" + std::to_string(i) + " /p/x.a\n";
        return text;
    };
    // A comment line of '#' only: its pieces after the first are single
    // words, so the line is no entry however long it is.
    auto padded_to = [](std::string text, size_t size) {
        // Fills up to exactly size bytes: from 100 to 200 it adds 99 '#' and a newline. The text
        // must be shorter than size, or the unsigned subtraction wraps round.
        text += std::string(size - text.size() - 1, '#') + "\n";
        return text;
    };
    // Reaches both limits in one input, which shows that the bounds are inclusive. The failing
    // cases then go past one of them by the smallest step.
    const std::string at_bounds = padded_to(entries(kEntries), kBytes);
    struct Case {
        const char *name;
        std::string bytes;
        int rc;
        long stopped_at;  // stream position after a failed read: the end of the piece past the bound
    } cases[] = {
        {"at both bounds", at_bounds, LDAP_SUCCESS, 0},
        {"one byte more", at_bounds + "#", LDAP_PLUG_CONF_NOT_OPENED, static_cast<long>(kBytes) + 1},
        {"one line more, then more", at_bounds + "k t s p\n" + std::string(4096, '#'), LDAP_PLUG_CONF_NOT_OPENED,
         static_cast<long>(kBytes) + 8},
        {"one entry more", entries(kEntries + 1) + "k t s p\n", LDAP_PLUG_CONF_NOT_OPENED,
         static_cast<long>(entries(kEntries + 1).size())},
    };
    ASSERT_EQ(at_bounds.size(), kBytes);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stream s(c.bytes);
        ASSERT_NE(s.fp, nullptr);
        LDAP_Conf_File head{};
        LDAP_Conf_File earlier{};
        // Stands for an entry the list held before the read. It lives on the stack, so it must be
        // taken out of listed before the entries are freed.
        ldap_link_attach(&head.list, &earlier.list);
        ASSERT_EQ(ldap_process_conf_data(s.fp, &head), c.rc);
        std::vector<LDAP_Conf_File *> listed = entries_of(&head);
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed[0], &earlier);
        listed.erase(listed.begin());
        if (c.rc == LDAP_SUCCESS) {
            ASSERT_EQ(listed.size(), static_cast<size_t>(kEntries));
            // Checking the last entry as well as the count shows that the order held to the end.
            EXPECT_EQ(fields_of(listed.back()->data),
                      (Fields{"plugin", "sasl", "S" + std::to_string(kEntries - 1), "/p/x.a", std::nullopt,
                              std::nullopt}));
        } else {
            EXPECT_TRUE(listed.empty());
            // ftell gives the position of the reader, not of stdio's buffer, so it tells that the
            // text after the offending piece was left unread. For "k t s p\n" past the byte limit
            // that is 8 bytes on.
            EXPECT_EQ(std::ftell(s.fp), c.stopped_at);
        }
        for (LDAP_Conf_File *e : listed) std::free(e);

        // The same bytes again through the whole path from QORLDAP_CONF. A failed read must leave
        // the file marked as not read and the global list empty.
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        dir.Write("ldap.conf", c.bytes);
        ScopedEnv env("QORLDAP_CONF", dir.path());
        EXPECT_TRUE(RunInChild([&] {
            ASSERT_EQ(ldap_read_conf_file(&conf_file), c.rc);
            EXPECT_EQ(ldap_is_conf_file_read(), c.rc == LDAP_SUCCESS ? 1 : 0);
            EXPECT_EQ(entries_of(&conf_file).size(), c.rc == LDAP_SUCCESS ? static_cast<size_t>(kEntries) : 0u);
        }));
    }
}

TEST(ConfData, NullArguments) {
    LDAP_Conf_File head{};
    EXPECT_EQ(ldap_process_conf_data(nullptr, &head), LDAP_PARAM_ERROR);
    Stream s("k t s p\n");
    EXPECT_EQ(ldap_process_conf_data(s.fp, nullptr), LDAP_PARAM_ERROR);
}

TEST(ConfData, TheAnnotatedExampleHoldsTwoEntries) {
    // The path comes from the build. A change to the example file needs the same change in the
    // expected entries below.
    FILE *fp = std::fopen(QORLDAP_EXAMPLE_CONF, "r");
    ASSERT_NE(fp, nullptr) << QORLDAP_EXAMPLE_CONF;
    LDAP_Conf_File head{};
    EXPECT_EQ(ldap_process_conf_data(fp, &head), LDAP_SUCCESS);
    std::fclose(fp);
    std::vector<Fields> expected = {
        {"plugin", "sasl", "EXAMPLE", "/opt/plugins/libexample.a", std::nullopt, std::nullopt},
        {"plugin", "sasl", "EXAMPLE2", "/opt/plugins/libexample.a", "example_init", "-debug 1"},
    };
    EXPECT_EQ(fields_of_list(&head), expected);
    release_list(&head);
}

// ---- Lookup --------------------------------------------------------------------------------

TEST(ConfLookup, KeywordTypeAndSubtypeMatchExactly) {
    // ONE appears twice with different paths, so that the path found tells which of the two was
    // returned.
    Stream s("plugin sasl ONE /p/one.a\nplugin sasl TWO /p/two.a\nplugin sasl ONE /p/again.a\n");
    LDAP_Conf_File head{};
    ASSERT_EQ(ldap_process_conf_data(s.fp, &head), LDAP_SUCCESS);
    struct Case {
        const char *keyword, *type, *subtype;
        const char *path;  // of the entry found, nullptr for none
    } cases[] = {
        {"plugin", "sasl", "ONE", "/p/one.a"},  // the first of two
        {"plugin", "sasl", "TWO", "/p/two.a"},
        {"plugin", "sasl", "one", nullptr},  // letter case matters
        {"Plugin", "sasl", "ONE", nullptr},
        {"plugin", "SASL", "ONE", nullptr},
        {"plugin", "sasl", nullptr, nullptr},
        {nullptr, "sasl", "ONE", nullptr},
    };
    for (const auto &c : cases) {
        // A null keyword or subtype in the key is no wildcard: it matches none of these entries.
        LDAP_Conf_File key = key_of(c.keyword, c.type, c.subtype);
        LDAP_Conf_File *found = ldap_conf_entry_get(&head, &key);
        EXPECT_EQ(opt(found != nullptr ? found->data.plugin_info.path : nullptr), opt(c.path))
            << opt(c.keyword).value_or("null") << " " << opt(c.subtype).value_or("null");
    }
    {
        // The inner scope ends the log before the lookups that follow. TWO is second in the list,
        // hence two traces; the third entry is not compared.
        TraceLog log;  // one trace per entry compared, up to the match
        LDAP_Conf_File two = key_of("plugin", "sasl", "TWO");
        ASSERT_NE(ldap_conf_entry_get(&head, &two), nullptr);
        std::vector<std::pair<unsigned, std::string>> expected(2, {LDAP_DEBUG_TRACE, "ldap_conf_eval()\n"});
        EXPECT_EQ(log.lines(), expected);
    }
    LDAP_Conf_File key = key_of("plugin", "sasl", "ONE");
    // A null list or key gives the same result as no match, so callers cannot tell them apart.
    EXPECT_EQ(ldap_conf_entry_get(nullptr, &key), nullptr);
    EXPECT_EQ(ldap_conf_entry_get(&head, nullptr), nullptr);
    release_list(&head);
}

TEST(ConfPaths, DefaultConfigDirectory) {
    TraceLog log;
    CharPtr p(ldap_get_default_config_path('/'));
    ASSERT_NE(p, nullptr);
    // This is not one of the directories searched for ldap.conf, which are that of QORLDAP_CONF,
    // /etc and /usr/ldap.
    EXPECT_STREQ(p.get(), "/usr/ldap/etc");
    std::vector<std::pair<unsigned, std::string>> expected = {
        {LDAP_DEBUG_TRACE, "ldap_get_default_config_path() called\n"}};
    EXPECT_EQ(log.lines(), expected);
}

// ---- Reading once ------------------------------------------------------------------------------

TEST(ConfRead, ReadOnceLaterChangesTakeNoEffect) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string file = dir.Write("ldap.conf", "plugin sasl A /p/a.a\nplugin sasl B /p/b.a\n");
    // Set before the child starts, so that the child inherits it.
    ScopedEnv env("QORLDAP_CONF", dir.path());
    EXPECT_TRUE(RunInChild([&] {
        EXPECT_EQ(ldap_is_conf_file_read(), 0);
        ASSERT_EQ(ldap_read_conf_file(&conf_file), LDAP_SUCCESS);
        EXPECT_EQ(ldap_is_conf_file_read(), 1);
        ASSERT_EQ(entries_of(&conf_file).size(), 2u);

        dir.Write("ldap.conf", "plugin sasl C /p/c.a\n");
        // Started after the first read, so the counts below cover just the two later calls.
        TraceLog log;
        EXPECT_EQ(ldap_read_conf_file(&conf_file), LDAP_SUCCESS);
        // The second call meets a changed file, the third a missing one. Both must succeed from
        // the entries already in memory.
        std::remove(file.c_str());
        EXPECT_EQ(ldap_read_conf_file(&conf_file), LDAP_SUCCESS);
        EXPECT_EQ(log.Count("ldap_read_conf_file()\n"), 2u);
        EXPECT_EQ(log.Count("ldap_open_conf_file()\n"), 0u);  // the file was not opened again
        EXPECT_EQ(entries_of(&conf_file).size(), 2u);
        LDAP_Conf_File key = key_of("plugin", "sasl", "B");
        LDAP_Conf_File *b = ldap_conf_entry_get(&conf_file, &key);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(b->data.plugin_info.path, "/p/b.a");
    }));
}

TEST(ConfRead, FirstCallTracesTheSearch) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    dir.Write("ldap.conf", "plugin sasl A /p/a.a\n");
    ScopedEnv env("QORLDAP_CONF", dir.path());
    EXPECT_TRUE(RunInChild([&] {
        TraceLog log;
        ASSERT_EQ(ldap_read_conf_file(&conf_file), LDAP_SUCCESS);
        std::vector<std::pair<unsigned, std::string>> expected = {
            {LDAP_DEBUG_TRACE, "ldap_read_conf_file()\n"},
            {LDAP_DEBUG_TRACE, "ldap_open_conf_file()\n"},
            {LDAP_DEBUG_TRACE, "ldap_locate_conf_file() called\n"},
            {LDAP_DEBUG_TRACE, "ldap_process_conf_data()\n"},
        };
        // The whole list is compared, so an extra or reordered trace on this path fails the test
        // too.
        EXPECT_EQ(log.lines(), expected);
    }));
}

TEST(ConfRead, NullHeadIsRefused) {
    EXPECT_TRUE(RunInChild([] { EXPECT_EQ(ldap_read_conf_file(nullptr), LDAP_PARAM_ERROR); }));
}

// With no file in any of the three places every call fails and tries again.
TEST(ConfRead, NoFileAnywhereGives192EveryTime) {
    SystemConfLock lock;
    if (qorldap_test::PathExists("/etc/ldap.conf") || qorldap_test::PathExists("/usr/ldap/ldap.conf")) {
        GTEST_SKIP() << "/etc/ldap.conf or /usr/ldap/ldap.conf exists on this machine";
    }
    TempDir empty;
    ASSERT_TRUE(empty.ok());
    // Two ways to find nothing in the first place: a directory without the file, and the variable
    // unset.
    for (const OptStr &value : {OptStr(empty.path()), OptStr(std::nullopt)}) {
        ScopedEnv env("QORLDAP_CONF", value);
        EXPECT_TRUE(RunInChild([&] {
            TraceLog log;
            for (int i = 0; i < 3; i++) EXPECT_EQ(ldap_read_conf_file(&conf_file), LDAP_PLUG_CONF_NOT_OPENED);
            // Three opens for three calls: a failure is not remembered, unlike a success, so a
            // file that appears later can still be read.
            EXPECT_EQ(log.Count("ldap_open_conf_file()\n"), 3u);
            EXPECT_EQ(ldap_is_conf_file_read(), 0);
            EXPECT_EQ(conf_file.list.next, nullptr);
            EXPECT_EQ(ldap_open_conf_file(), nullptr);
        })) << value.value_or("(unset)");
    }
}

// /etc and /usr/ldap are tried after the directory of QORLDAP_CONF, in this
// order. The files are created only where none exists, and removed again.
TEST(ConfRead, FallsBackToEtcThenUsrLdap) {
    SystemConfLock lock;
    if (qorldap_test::PathExists("/etc/ldap.conf") || qorldap_test::PathExists("/usr/ldap/ldap.conf")) {
        GTEST_SKIP() << "/etc/ldap.conf or /usr/ldap/ldap.conf exists on this machine; not touching it";
    }
    TempDir with, without;
    ASSERT_TRUE(with.ok() && without.ok());
    with.Write("ldap.conf", "from env A /p/a.a\n");

    // Stays in place for all cases. The cases with an /etc file therefore show that /etc wins over
    // /usr/ldap, and the last one that QORLDAP_CONF wins over both.
    ScopedSystemFile usr_ldap("/usr/ldap", "ldap.conf", "from usr_ldap A /p/a.a\n");
    if (!usr_ldap.created()) GTEST_SKIP() << "cannot write /usr/ldap/ldap.conf; fallback cases not run";
    struct Case {
        bool etc;
        OptStr env;
        const char *found;  // nullptr: the file in the directory of QORLDAP_CONF
    } cases[] = {
        {false, without.path(), "/usr/ldap/ldap.conf"},
        {false, std::nullopt, "/usr/ldap/ldap.conf"},
        {true, without.path(), "/etc/ldap.conf"},
        {true, std::nullopt, "/etc/ldap.conf"},
        {true, with.path(), nullptr},
    };
    for (const auto &c : cases) {
        // Declared inside the loop so that the /etc file lasts for one case and is gone before the
        // next.
        std::optional<ScopedSystemFile> etc;
        if (c.etc) {
            etc.emplace("/etc", "ldap.conf", "from etc A /p/a.a\n");
            if (!etc->created()) GTEST_SKIP() << "cannot write /etc/ldap.conf; the /etc cases are not run";
        }
        ScopedEnv env("QORLDAP_CONF", c.env);
        std::string expected_path = c.found != nullptr ? c.found : with.path() + "/ldap.conf";
        CharPtr found(ldap_locate_conf_file());
        EXPECT_EQ(opt(found.get()), OptStr(expected_path)) << c.env.value_or("(unset)") << " etc " << c.etc;
        // The second word of each file names its place, so the child proves which file was really
        // read, apart from the path that ldap_locate_conf_file gave.
        std::string source = c.found == nullptr ? "env" : c.etc ? "etc" : "usr_ldap";
        EXPECT_TRUE(RunInChild([&] {
            ASSERT_EQ(ldap_read_conf_file(&conf_file), LDAP_SUCCESS);
            std::vector<Fields> expected = {{"from", source, "A", "/p/a.a", std::nullopt, std::nullopt}};
            EXPECT_EQ(fields_of_list(&conf_file), expected);
        })) << expected_path;
    }
}

// ---- Threads ---------------------------------------------------------------------------------

TEST(ConfRead, SixteenFirstReadersReadTheFileOnce) {
    constexpr int kThreads = 16, kEntries = 40;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string text;
    for (int i = 0; i < kEntries; i++)
        text += "plugin sasl S" + std::to_string(i) + " /p/lib" + std::to_string(i) + ".a\n";
    dir.Write("ldap.conf", text);
    ScopedEnv env("QORLDAP_CONF", dir.path());
    EXPECT_TRUE(RunInChild([&] {
        TraceLog log;
        // Holds the threads until all 16 have started, so that their first reads overlap as far as
        // possible.
        std::latch start(kThreads);
        // Each thread writes just its own element, so no lock is needed; the main thread looks at
        // them after the joins.
        std::vector<int> results(kThreads, -1), seen(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                results[t] = ldap_read_conf_file(&conf_file);
                // Looked up as soon as the thread's own call returns: a thread that lost the race
                // must not get LDAP_SUCCESS before all 40 entries are attached. The key borrows
                // subtype, which therefore has to live through the lookup.
                for (int i = 0; i < kEntries; i++) {
                    std::string subtype = "S" + std::to_string(i);
                    LDAP_Conf_File key = key_of("plugin", "sasl", subtype.c_str());
                    LDAP_Conf_File *e = ldap_conf_entry_get(&conf_file, &key);
                    std::string path = "/p/lib" + std::to_string(i) + ".a";
                    if (e != nullptr && path == e->data.plugin_info.path) seen[t]++;
                }
            });
        }
        for (auto &th : threads) th.join();
        for (int t = 0; t < kThreads; t++) {
            EXPECT_EQ(results[t], LDAP_SUCCESS) << "thread " << t;
            EXPECT_EQ(seen[t], kEntries) << "thread " << t;
        }
        // One open and 40 entries in total: a second read that slipped through would open the file
        // again and could list entries twice, which the lookups alone would not notice.
        EXPECT_EQ(log.Count("ldap_open_conf_file()\n"), 1u);
        EXPECT_EQ(entries_of(&conf_file).size(), static_cast<size_t>(kEntries));
    }));
}

}  // namespace
