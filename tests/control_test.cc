// The control subsystem's pieces on their own: field splitting, numbers, the
// log, the call wrappers, write_all and the command dispatch.
#include "control/control.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "images/image.h"
#include "render/render.h"
#include "support/fixtures.h"

namespace {

// Zero-initialised options handed to every dispatched command line.
const program_options NO_OPTIONS = {};

// Stands for a field whose pointer is null, so the tables can tell a missing field from an empty
// one: "5;" gives {"5", ABSENT}.
const char* const ABSENT = "<absent>";

// split_fields takes a writable line, so the text is copied into a buffer with a terminating NUL,
// and every field is read back as a string.
std::vector<std::string> split(const std::string& text) {
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    command_fields fields = {};
    split_fields(line.data(), &fields);
    std::vector<std::string> out;
    for (int i = 0; i < fields.count; i++)
        out.push_back(fields.fields[i] ? fields.fields[i] : ABSENT);
    return out;
}

// The table pins the rules: leading blanks of a field go ("\t1; 2") but trailing ones stay ("x
// ;y"), a blank last field is not counted ("5; "), an empty one after a final ';' is null
// ("1;2;"), and leading bytes such as \x80\x01 are skipped while a trailing '\r' is kept.
TEST(SplitFields, SplitsLikeTheProtocolSays) {
    struct {
        std::string line;
        std::vector<std::string> fields;
    } cases[] = {
        {"0;;abc",      {"0", "", "abc"}  },
        {"5;",          {"5", ABSENT}     },
        {"5; ",         {"5"}             },
        {" 4",          {"4"}             },
        {";",           {"", ABSENT}      },
        {";;",          {"", "", ABSENT}  },
        {"x ;y",        {"x ", "y"}       },
        {"   ",         {}                },
        {"\t1; 2",      {"1", "2"}        },
        {"4\r",         {"4\r"}           },
        {"1;\x80\x01x", {"1", "x"}        },
        {"1;2;",        {"1", "2", ABSENT}},
        {"a b;c",       {"a b", "c"}      },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split(c.line), c.fields);
    }
}

// The line holds 131 fields (0 to 129, then "last"), and only the first 128 are returned.
TEST(SplitFields, KeepsTheFirst128Fields) {
    std::string line;
    for (int i = 0; i < 130; i++) line += std::to_string(i) + ";";
    line += "last";
    std::vector<std::string> fields = split(line);
    ASSERT_EQ(fields.size(), 128u);
    EXPECT_EQ(fields[0], "0");
    EXPECT_EQ(fields[127], "127");  // later fields are cut off at their ';' but dropped
}

// Expected: no text or a null pointer gives 0 without a log, trailing text is ignored, and values
// past 32 bits keep their low 32 bits (2147483648 becomes INT32_MIN), while overflow of strtol's
// long range gives 0 and logs errno's message.
TEST(ParseInt, FollowsStrtolAndNarrowsTo32Bits) {
    struct {
        const char* text;
        int32_t value;
        const char* log;
    } cases[] = {
        {nullptr,                 0,         ""                                                  },
        {"",                      0,         ""                                                  },
        {"abc",                   0,         ""                                                  },
        {"12abc",                 12,        ""                                                  },
        {"-7",                    -7,        ""                                                  },
        {"  42",                  42,        ""                                                  },
        {"+3",                    3,         ""                                                  },
        {"4294967301",            5,         ""                                                  }, // 2^32 + 5
        {"2147483648",            INT32_MIN, ""                                                  },
        {"99999999999999999999",  0,         ">>ERROR<<\tstrtol: Numerical result out of range\n"},
        {"-99999999999999999999", 0,         ">>ERROR<<\tstrtol: Numerical result out of range\n"},
 // LONG_MAX itself counts as overflow, whatever errno says.
        {"9223372036854775807",   0,         ">>ERROR<<\tstrtol: Success\n"                      },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // A new capture for each case, so each log expectation sees only that case's output.
        stderr_capture log;
        EXPECT_EQ(parse_int(c.text), c.value);
        EXPECT_EQ(log.text(), c.log);
    }
}

// Debug messages are dropped, and the others get ">>LEVEL<<\t" in front with no newline added,
// which is why "w" runs straight into the next line.
TEST(Log, PrefixesTheLevelAndDropsDebug) {
    stderr_capture log;
    log_message(LOG_DEBUG, "hidden %d\n", 1);
    EXPECT_EQ(log.text(), "");
    log_message(LOG_ERROR, "couldn't open \"%s\"\n", "x");
    log_message(LOG_WARN, "w");
    log_message(LOG_FATAL, "f\n");
    EXPECT_EQ(log.text(), ">>ERROR<<\tcouldn't open \"x\"\n>>WARN<<\tw>>FATAL<<\tf\n");
}

// fopen_or_log and open_or_log log the path and then the failed call with its errno text, while
// close_or_log logs only the call line.
TEST(Wrappers, LogTheCallAndHandBackItsResult) {
    stderr_capture log;
    EXPECT_EQ(fopen_or_log("/nonexistent/file", "r"), nullptr);
    EXPECT_EQ(log.text(),
              ">>ERROR<<\tcouldn't open \"/nonexistent/file\"\n"
              ">>ERROR<<\tfopen: No such file or directory\n");

    // A second capture, so log2 holds only the open and close lines.
    stderr_capture log2;
    EXPECT_LT(open_or_log("/nonexistent/tty", O_RDWR), 0);
    EXPECT_LT(close_or_log(-1), 0);
    EXPECT_EQ(log2.text(),
              ">>ERROR<<\tcouldn't open \"/nonexistent/tty\"\n"
              ">>ERROR<<\topen: No such file or directory\n"
              ">>ERROR<<\tclose: Bad file descriptor\n");
}

// The 1 MiB pattern (byte i is i*7) makes a lost, repeated or reordered chunk fail the final
// comparison, and write_all must return the full length.
TEST(WriteAll, GoesOnAfterPartialWritesAndEagain) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a full pipe answers EAGAIN or writes part
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
    std::string received;
    // The pipe fills long before 1 MiB, so a concurrent reader is needed for write_all to finish.
    std::thread reader([&] { received = read_all(fds[0]); });
    EXPECT_EQ(write_all(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // Closing the write end lets read_all reach end of file and the reader thread return.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received, data);
}

// Exists only so SIGUSR1 interrupts the blocked write instead of ending the process.
void on_alarm(int) {}

TEST(WriteAll, RepeatsAWriteInterruptedBeforeAnyByte) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Fill the pipe, so the next small write blocks until the reader drains.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char fill[4096] = {};
    size_t filled = 0;
    // Writes until the pipe refuses more; filled is later used to find where the message starts in
    // what is read.
    for (ssize_t n; (n = write(fds[1], fill, sizeof fill)) > 0;) filled += static_cast<size_t>(n);
    // Back to blocking, so write_all's write waits in the kernel and the signal can interrupt it.
    fcntl(fds[1], F_SETFL, 0);

    struct sigaction action = {};
    action.sa_handler = on_alarm;  // no SA_RESTART: the blocked write fails with EINTR
    struct sigaction old_action;
    sigaction(SIGUSR1, &action, &old_action);
    // The signal has to reach the thread blocked in write, so it is sent to this thread's id with
    // pthread_kill.
    pthread_t writer = pthread_self();
    std::string received;
    // Waits for the write to block, interrupts it, waits so write_all can retry, then drains the
    // pipe.
    std::thread helper([&] {
        usleep(100 * 1000);
        pthread_kill(writer, SIGUSR1);
        usleep(100 * 1000);
        received = read_all(fds[0]);
    });
    const char message[] = "after the signal";
    EXPECT_EQ(write_all(fds[1], message, sizeof message - 1),
              static_cast<ssize_t>(sizeof message - 1));
    close(fds[1]);
    helper.join();
    close(fds[0]);
    sigaction(SIGUSR1, &old_action, nullptr);
    // Exactly the fill plus the message: the interrupted write wrote no byte, and the retry
    // neither lost nor doubled any.
    EXPECT_EQ(received.size(), filled + sizeof message - 1);
    EXPECT_EQ(received.substr(filled), message);
}

TEST(WriteAll, LogsOnceOnAClosedDescriptor) {
    stderr_capture log;  // first, so it cannot reuse the closed descriptor's number
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    // The call returns short, and the log holds a single error line for the bad descriptor.
    EXPECT_LT(write_all(fds[1], "abc", 3), 3);
    EXPECT_EQ(log.text(), ">>ERROR<<\twrite: Bad file descriptor\n");
    // A zero length returns 0.
    EXPECT_EQ(write_all(STDOUT_FILENO, "", 0), 0);
}

// With fd -1 the size query fails, and the geometry gets 1280x1001 pixels with 8x16 cells, plus
// one logged line.
TEST(Geometry, UnreadableSizeGivesTheDefault) {
    term_geometry geometry = {.fd = -1, .width = 0, .height = 0, .cell_width = 0, .cell_height = 0};
    stderr_capture log;
    update_geometry(&geometry);
    EXPECT_EQ(geometry.width, 1280);
    EXPECT_EQ(geometry.height, 1001);
    EXPECT_EQ(geometry.cell_width, 8);
    EXPECT_EQ(geometry.cell_height, 16);
    EXPECT_EQ(log.text(), ">>ERROR<<\tioctl: TIOCGWINSZ failed\n");
}

// Slot numbers are 1-based: 2 is index 1; anything below 1 clamps to index 0 and anything above
// 1024 to 1023.
TEST(Slots, SelectSlotClampsIntoTheTable) {
    struct {
        int32_t number;
        int index;
    } cases[] = {
        {0,         0   },
        {1,         0   },
        {-5,        0   },
        {INT32_MIN, 0   },
        {2,         1   },
        {1024,      1023},
        {1025,      1023},
        {99999,     1023},
        {INT32_MAX, 1023}
    };
    for (const auto& c : cases) EXPECT_EQ(select_slot(c.number), c.index) << c.number;
}

// A fresh image counts one frame and has no current frame; frames advance modulo frame_count (0,
// 1, 2, 0), and reset restores the fresh state while bumping generation by one.
TEST(Slots, EmptyAdvanceAndReset) {
    image img;
    image_init(&img);
    EXPECT_EQ(img.frame_count, 1);
    EXPECT_EQ(image_current_frame(&img), nullptr);
    image_free_frames(&img);  // frees nothing
    image_advance_frame(&img);
    EXPECT_EQ(img.current_frame, 0);

    img.frame_count = 3;
    img.frame = allocate_frame(2, 2, 4);
    img.width = img.height = 2;
    img.channels = 4;
    img.drawn = true;
    std::vector<int> seen;
    for (int i = 0; i < 4; i++) {
        seen.push_back(img.current_frame);
        image_advance_frame(&img);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 0}));

    image_reset(&img);
    image fresh;
    image_init(&fresh);
    EXPECT_EQ(img.frame_count, fresh.frame_count);
    EXPECT_EQ(img.width, 0);
    EXPECT_EQ(img.channels, 0);
    EXPECT_FALSE(img.drawn);
    EXPECT_EQ(img.frame, nullptr);
    EXPECT_EQ(img.generation, fresh.generation + 1);

    img.frame_count = 0;  // a GIF without frames: advancing must not divide
    image_advance_frame(&img);
    EXPECT_EQ(img.current_frame, 0);
}

// The count is width*height*channels. Negative sizes and products that overflow are refused, and
// 16384*8192*4 (512 MiB) is the largest accepted, so a fifth byte a pixel tips it over.
TEST(Slots, FrameByteCountRefusesWhatCannotBeHeld) {
    size_t bytes = 0;
    EXPECT_TRUE(frame_byte_count(3, 2, 4, &bytes));
    EXPECT_EQ(bytes, 24u);
    EXPECT_TRUE(frame_byte_count(0, 5, 3, &bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(frame_byte_count(-1, 5, 3, &bytes));
    EXPECT_FALSE(frame_byte_count(65536, 65536, 4, &bytes));  // 16 GiB
    EXPECT_FALSE(frame_byte_count(INT64_MAX, INT64_MAX, 4, &bytes));
    EXPECT_TRUE(frame_byte_count(16384, 8192, 4, &bytes));  // exactly the limit
    EXPECT_FALSE(frame_byte_count(16384, 8192, 4 + 1, &bytes));
}

// The table and cache are shared statics, but SetUp reinitialises every slot and TearDown frees
// their frames, so each test starts from empty images; fd -1 keeps the geometry off any terminal.
struct dispatch_fixture : ::testing::Test {
    static image_table table;
    static draw_cache cache;
    term_geometry geometry = {.fd = -1, .width = 640, .height = 361};
    command_fields fields = {};

    void SetUp() override {
        for (auto& slot : table.slots) image_init(&slot);
    }
    void TearDown() override {
        for (auto& slot : table.slots) image_free_frames(&slot);
    }
    // Runs one line through handle_command_line with its replies going to a temporary file and its
    // log captured, then returns what was written; lines longer than LINE_BUFFER_SIZE are cut by
    // snprintf.
    std::string reply(const std::string& line) {
        char buffer[LINE_BUFFER_SIZE];
        snprintf(buffer, sizeof buffer, "%s", line.c_str());
        FILE* out = tmpfile();
        stderr_capture quiet;
        handle_command_line(buffer, &fields, &geometry, &table, &cache, &NO_OPTIONS, out);
        // The stream sits at its end, so ftell gives the byte count, and rewind is needed before
        // reading.
        std::string text(static_cast<size_t>(ftell(out)), '\0');
        rewind(out);
        size_t n = fread(text.data(), 1, text.size(), out);
        text.resize(n);
        fclose(out);
        return text;
    }
};
image_table dispatch_fixture::table;
draw_cache dispatch_fixture::cache;

// Command 4 answers an empty line whatever follows it, and 5 answers "0 0" only when the line
// splits into exactly two fields, even if the second is absent or names no file; every other line
// gets no reply.
TEST_F(dispatch_fixture, RepliesOnlyToCommandsFourAndFive) {
    struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {"4\n",              "\n"   },
        {"4;x\n",            "\n"   },
        {" 4\n",             "\n"   },
        {"4;\n",             "\n"   },
        {"4294967300\n",     "\n"   }, // 2^32 + 4 narrows to 4
        {"\n",               ""     },
        {"    \n",           ""     },
        {"7\n",              ""     },
        {"-1\n",             ""     },
        {"2\n",              ""     },
        {"3;a;b\n",          ""     },
        {"5\n",              ""     },
        {"5;a;b\n",          ""     },
        {"5;\n",             "0 0\n"},
        {"5;/nonexistent\n", "0 0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply(c.line), c.reply) << c.line;
}

// Command 6 clears drawn in every slot, the last one included, and leaves the rest of each image
// as it was.
TEST_F(dispatch_fixture, CommandSixClearsOnlyDrawnFlags) {
    table.slots[3].drawn = true;
    table.slots[1023].drawn = true;
    table.slots[3].width = 7;
    EXPECT_EQ(reply("6\n"), "");
    EXPECT_FALSE(table.slots[3].drawn);
    EXPECT_FALSE(table.slots[1023].drawn);
    EXPECT_EQ(table.slots[3].width, 7);
}

}  // namespace
