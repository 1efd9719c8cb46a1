// The encoder with files: series named with a "?" run (writing, reading back, literal "%"), the open modes
// and their errors, uuencode split over several files (read by sharutils' uudecode), decoders that take a
// file name from the data (only its base name, inside the decoded file's folder) and damaged inputs.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "components/mail/part_file_stream.h"
#include "components/runtime/heap_block.h"
#include "tests/components/mail/encoder_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;
namespace fs = std::filesystem;

namespace {

// Lists the plain names of everything in the folder, sorted, so that a series can be compared with
// a fixed vector whatever order the directory gives.
std::vector<std::string> filesIn(const TempDir& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Encodes `data` into the file(s) `name` with `format`.
int32_t encodeToFile(int32_t format, const std::string& data, const std::string& name, uint32_t maxFileSize,
                     bool overwrite = false, const char* uuName = nullptr) {
    // Operation 2 encodes: decodedData is the source and encodedFile the target. A name with a "?"
    // run stands for a numbered series when maxFileSize is above zero. The result code is returned
    // unchanged so that tests can expect errors.
    Encoder encoder;
    encoder.settings().format = format;
    encoder.settings().maxFileSize = maxFileSize;
    encoder.settings().overwrite = overwrite;
    if (uuName != nullptr) encoder.settings().uuencodeFileName.assignString(uuName);
    setBytes(encoder.settings().decodedData, data);
    encoder.settings().encodedFile.assignString(name.c_str());
    return encoder.encodeDecode(2);
}

// Operation 1 decodes encodedFile, where a "?" run reads a whole series. decodedFile, when given,
// names a target file or folder. The result, the decoded bytes and the error text are gathered
// into one EncoderRun.
EncoderRun decodeFile(int32_t format, const std::string& name, const std::string& decodedFile = "") {
    Encoder encoder;
    encoder.settings().format = format;
    encoder.settings().encodedFile.assignString(name.c_str());
    encoder.settings().decodedFile.assignString(decodedFile.c_str());
    EncoderRun run;
    run.result = encoder.encodeDecode(1);
    run.output = bytesOf(encoder.settings().decodedData);
    run.errorText = encoder.lastErrorText();
    return run;
}

}  // namespace

TEST(EncoderFiles, Base64SeriesOverThreeFilesAndBack) {
    TempDir folder;
    std::mt19937 random(3);
    const std::string data = randomBytes(random, 540);  // ten lines of 74 bytes: 4 + 4 + 2 at 300 a file
    ASSERT_EQ(encodeToFile(1, data, folder.file("out??"), 300), 0);
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"out00.B64", "out01.B64", "out02.B64"}));
    // Four lines of 74 bytes make 296. A fifth line would reach 370, above the 300 limit, so a
    // file only takes whole lines.
    EXPECT_EQ(readFile(folder.file("out00.B64")).size(), 296u);
    // Read back as one series; the total is the sum of the three files.
    const EncoderRun back = decodeFile(1, folder.file("out??"));
    EXPECT_EQ(back.result, 0) << back.errorText;
    EXPECT_EQ(back.output, data);
}

TEST(EncoderFiles, NamesKeepPercentSignsLiterally) {
    TempDir folder;
    std::string data;
    for (int i = 0; i < 40; ++i) data += "line of text\n";  // quoted-printable splits between lines
    // Format 2 names its files with .Q_P. The three "?" give three digits starting at 000, and the
    // "%s%n%d" before them stays in the name as plain characters.
    ASSERT_EQ(encodeToFile(2, data, folder.file("p%s%n%d???.txt"), 200), 0);
    const auto names = filesIn(folder);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "p%s%n%d000.Q_P");
    EXPECT_EQ(names[1], "p%s%n%d001.Q_P");
    // Without "?" the name is used as it is.
    ASSERT_EQ(encodeToFile(8, "ab", folder.file("100%.hex"), 0), 0);
    // With maxFileSize 0 and no "?", format 8 writes one file under the exact name, extension
    // kept, holding the hex of "ab".
    EXPECT_EQ(readFile(folder.file("100%.hex")), "6162");
}

TEST(EncoderFiles, OpenModesAndTheirErrors) {
    TempDir folder;
    const std::string existing = folder.file("kept.b64");
    writeFile(existing, "old");
    // Without overwrite, an existing file gives 8 and keeps its old content.
    EXPECT_EQ(encodeToFile(1, "new", existing, 0, false), 8);
    EXPECT_EQ(readFile(existing), "old");
    EXPECT_EQ(encodeToFile(1, "new", existing, 0, true), 0);
    // With overwrite, the file is replaced by "bmV3", the base64 of "new".
    EXPECT_EQ(readFile(existing), "bmV3");
    // A path in a folder that does not exist gives 3 when overwriting, but 8 without overwrite,
    // the same code as for an existing file.
    EXPECT_EQ(encodeToFile(1, "new", folder.file("missing/x.b64"), 0, true), 3);
    EXPECT_EQ(encodeToFile(1, "new", folder.file("missing/x.b64"), 0, false), 8);
    // A name of 1024 characters gives 16.
    EXPECT_EQ(encodeToFile(1, "new", std::string(1024, 'n'), 0, true), 16);
    // Splitting asked of a single file: there is no next file to write to.
    EXPECT_EQ(encodeToFile(1, std::string(1000, 'x'), folder.file("one.b64"), 200, true), 17);

    const EncoderRun missing = decodeFile(1, folder.file("absent.b64"));
    EXPECT_EQ(missing.result, 4);
    // A file that is not there gives 4 and this exact text.
    EXPECT_EQ(missing.errorText, "Can't open the file for read (doesn't exist?)");

    // An unsupported decode fails before it could truncate the decoded file.
    const std::string target = folder.file("digest.txt");
    writeFile(target, "keep");
    writeFile(folder.file("in.txt"), "abc");
    EXPECT_EQ(decodeFile(6, folder.file("in.txt"), target).result, 19);
    EXPECT_EQ(readFile(target), "keep");
}

TEST(EncoderFiles, UuencodeSplitOverSeveralFilesReadsBackWithUudecode) {
    TempDir folder;
    std::mt19937 random(45);
    const std::string data = randomBytes(random, 3000);
    // Each full uuencode line carries 45 bytes as a length character, 60 characters and CR LF, 63
    // bytes in all, which is the 63/45 of the estimate below. 3000 bytes need 67 such lines.
    ASSERT_EQ(encodeToFile(0, data, folder.file("u??"), 1000, false, "data.bin"), 0);
    const auto names = filesIn(folder);
    ASSERT_GE(names.size(), 3u);
    std::string joined;
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        const std::string text = readFile(folder.file(names[k]));
        // Each file, part markers included, stays within the 1000-byte limit.
        EXPECT_LE(text.size(), 1000u);
        // Estimated up front: (3000 * 63 / 45 + 1181 - 135) / (1000 - 244) + 1 = 7 files.
        const std::string partLine = "------------ Part " + std::to_string(k + 1) + " of 7 ------------\r\n";
        EXPECT_EQ(text.substr(0, partLine.size()), partLine);
        const std::string endLine = "-------- End of part " + std::to_string(k + 1) + " of 7 --------\r\n";
        EXPECT_EQ(text.substr(text.size() - endLine.size()), endLine);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("------", 0) != 0) joined += line + "\n";
    }
    // The begin line takes 18 characters, then CR LF, then "M", the length character of a full
    // 45-byte line. Mode 755 appears although this run sets no mode.
    EXPECT_EQ(joined.substr(0, 21), "begin 755 data.bin\r\nM");
    // The "`" line is the zero-length line that comes just before end.
    EXPECT_NE(joined.find("`\r\nend\r\n"), std::string::npos);
    writeFile(folder.file("joined.uue"), joined);
    // sharutils' uudecode must read the joined text and write the original bytes to decoded.bin.
    runCommand("cd " + folder.path().string() + " && uudecode -o decoded.bin joined.uue");
    EXPECT_EQ(readFile(folder.file("decoded.bin")), data);

    // Our decoder reads the series as it is, part lines included.
    const EncoderRun back = decodeFile(0, folder.file("u??"));
    // Unlike uudecode above, the decoder here gets the files with their part marker lines still in
    // them.
    EXPECT_EQ(back.result, 0) << back.errorText;
    EXPECT_EQ(back.output, data);
}

TEST(EncoderFiles, UuencodeSingleFileBothWaysWithSharutils) {
    TempDir folder;
    std::mt19937 random(46);
    // Lengths around the 45-byte line: empty, one byte, one short of a line, a full line, one
    // over, and many lines.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{44}, size_t{45}, size_t{46}, size_t{5000}}) {
        SCOPED_TRACE(n);
        const std::string data = randomBytes(random, n);
        const EncoderRun ours =
            runEncoder(2, 0, data, [](Encoder& e) { e.settings().uuencodeFileName.assignString("d.bin"); });
        ASSERT_EQ(ours.result, 0);
        writeFile(folder.file("ours.uue"), ours.output);
        // Removing the old output keeps a failed uudecode from passing on the file left by the
        // previous length.
        fs::remove(folder.file("d.out"));
        runCommand("uudecode -o " + folder.file("d.out") + " " + folder.file("ours.uue"));
        EXPECT_EQ(readFile(folder.file("d.out")), data);

        writeFile(folder.file("data.bin"), data);
        const std::string theirs = runCommand("uuencode " + folder.file("data.bin") + " theirs.bin");
        // sharutils' uuencode without -m writes the classic form, so operation 1 with format 0
        // must decode it.
        auto decoded = runEncoder(1, 0, theirs, [](Encoder&) {});
        EXPECT_EQ(decoded.result, 0) << decoded.errorText;
        EXPECT_EQ(decoded.output, data);
        // The base64 form of sharutils ("begin-base64") is not uuencode: no "begin " line.
    }
    // Into a folder: the file takes the name of the "begin" line and the mode is kept.
    Encoder encoder;
    encoder.settings().format = 0;
    // The data holds a begin line with mode 644, a line with only a length character, one line of
    // three bytes, the "`" line and end. The checks below expect it to decode to "abc".
    setBytes(encoder.settings().encodedData, "begin 644 named.txt\nM\n#86)C\n`\nend\n");
    // A decodedFile ending in "/" is a folder, and the file name is taken from the begin line.
    encoder.settings().decodedFile.assignString((folder.path().string() + "/").c_str());
    EXPECT_EQ(encoder.encodeDecode(1), 0) << encoder.lastErrorText();
    EXPECT_EQ(readFile(folder.file("named.txt")), "abc");
    // The mode read from the begin line is kept in uuencodeMode.
    EXPECT_STREQ(encoder.settings().uuencodeMode.data(), "644");
}

TEST(EncoderFiles, DataNamesStayInsideTheDecodedFilesFolder) {
    TempDir folder;
    const std::string dir = folder.path().string() + "/dir/";
    fs::create_directory(dir);
    struct Case {
        const char* name;
        int32_t result;
    } cases[] = {{"../x", 0}, {"/tmp/x", 0}, {"..\\..\\x", 0}, {"", 3}, {".", 3}, {"..", 3}, {"a/..", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir + "x");
        Encoder uu;
        uu.settings().format = 0;
        uu.settings().uuencodeStrictLines = false;
        setBytes(uu.settings().encodedData, std::string("begin 644 ") + c.name + "\n#86)C\n`\nend\n");
        uu.settings().decodedFile.assignString(dir.c_str());
        EXPECT_EQ(uu.encodeDecode(1), c.result);
        if (c.result == 0) {
            EXPECT_EQ(readFile(dir + "x"), "abc");
        } else {
            // Uuencode reports 3 with this text. The yEnc run below has only its code checked.
            EXPECT_STREQ(uu.lastErrorText(), "Can't create the file for write (illegal name ?)");
        }

        fs::remove(dir + "x");
        Encoder y;
        y.settings().format = 5;
        y.settings().overwrite = true;
        const std::string encoded = encodeBytes(5, "abc").output;
        // A real yEnc encoding of "abc" supplies the body and trailer from its first CR LF on, so
        // only the header's name varies between cases.
        setBytes(y.settings().encodedData, "=ybegin line=128 size=3 name=" + std::string(c.name) +
                                               encoded.substr(encoded.find("\r\n")));
        y.settings().decodedFile.assignString(dir.c_str());
        EXPECT_EQ(y.encodeDecode(1), c.result);
        if (c.result == 0) {
            EXPECT_EQ(readFile(dir + "x"), "abc");
        }
    }
    // No case wrote x into the parent of dir.
    EXPECT_FALSE(fs::exists(folder.file("x")));
    // yEnc appends the base name to the decoded-file setting.
    Encoder y;
    y.settings().format = 5;
    const std::string encoded = encodeBytes(5, "abc").output;
    setBytes(y.settings().encodedData,
             "=ybegin line=128 size=3 name=../../x" + encoded.substr(encoded.find("\r\n")));
    // "dir/pre-" does not end in a separator, so the base name x is appended to it, giving pre-x
    // inside dir.
    y.settings().decodedFile.assignString((dir + "pre-").c_str());
    EXPECT_EQ(y.encodeDecode(1), 0);
    EXPECT_EQ(readFile(dir + "pre-x"), "abc");
}

TEST(EncoderFiles, DamagedInputsGiveTheirCodes) {
    const std::string uu = encodeBytes(1, "").output;  // unused; keeps the table below readable
    (void)uu;
    // 100 bytes uuencode to three data lines of 45, 45 and 10 bytes, then the "`" line and end.
    // Cutting before "`" gives code 1, and cutting before end gives code 2.
    const auto encodedUu = runEncoder(2, 0, std::string(100, 'z'),
                                      [](Encoder& e) { e.settings().uuencodeFileName.assignString("z"); });
    const std::string full = encodedUu.output;
    const std::string yenc = encodeBytes(5, "hello world").output;
    std::string badCrc = yenc;
    // The yEnc output ends with the last hex digit of the CRC. Switching that digit between 0 and
    // 1 always changes the CRC.
    badCrc.back() = badCrc.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        int32_t format;
        std::string input;
        int32_t result;
        const char* text;
    } cases[] = {
        {"short uuencoded file", 0, full.substr(0, full.find("`\r\n")), 1, "Short uuencoded file"},
        {"missing end", 0, full.substr(0, full.find("end\r\n")), 2, "The closing `end' was not found"},
        {"no begin", 0, "hello\n", 18, "The starting `begin' was not found. Is this uuencoded data?"},
        {"yenc crc mismatch", 5, badCrc, 24, "CRC check failed when YDecoding (Corrupt data)."},
        {"yenc without end", 5, yenc.substr(0, yenc.find("=yend")), 22, "No '=yend' found when YDecoding."},
        {"yenc escape at line end", 5, "=ybegin line=128 size=1\r\nab=\r\n=yend size=1\r\n", 23,
         "Escape character found at end of line."},
        {"yenc without header", 5, "plain text\r\n", 21, "Format error when YDecoding."},
        {"foreign base64 character", 1, "aGVs!bG8=", 26, "Invalid character in base64 data."},
        {"broken quoted-printable escape", 2, "ab=G1\r\n", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each damaged input is decoded in memory and must give both its code and its exact text.
        // A broken quoted-printable escape gives -1 with empty text.
        const EncoderRun run = decodeBytes(c.format, c.input);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.errorText, c.text);
    }
}

TEST(EncoderFiles, YencDecodesSeveralParts) {
    // Two parts of one file, each with its own CRC, then a single-part file whose CRC covers everything.
    auto body = [](const std::string& data) {
        const std::string encoded = encodeBytes(5, data).output;
        const size_t start = encoded.find("\r\n") + 2;
        // Keeps only the lines between the header's CR LF and "=yend", so each part reuses the
        // encoder's lines while its header and trailer are written by hand.
        return encoded.substr(start, encoded.find("=yend") - start);
    };
    auto crcOf = [](const std::string& data) {
        const std::string encoded = encodeBytes(5, data).output;
        // Takes everything after "crc32=", which comes at the end of the encoder's output.
        return encoded.substr(encoded.find("crc32=") + 6);
    };
    // Each part is its own =ybegin to =yend block. The =ypart ranges 1-5 and 6-10 place the parts
    // in the 10-byte file, and each pcrc32 covers only its own five bytes.
    const std::string input = "=ybegin part=1 line=128 size=10 name=f\r\n=ypart begin=1 end=5\r\n" +
                              body("hello") + "=yend size=5 part=1 pcrc32=" + crcOf("hello") + "\r\n" +
                              "=ybegin part=2 line=128 size=10 name=f\r\n=ypart begin=6 end=10\r\n" +
                              body("world") + "=yend size=5 part=2 pcrc32=" + crcOf("world") + "\r\n";
    const EncoderRun run = decodeBytes(5, input);
    EXPECT_EQ(run.result, 0) << run.errorText;
    EXPECT_EQ(run.output, "helloworld");
    std::string wrongPart = input;
    // Zeroing the first part's CRC must give 24, so the per-part CRC is checked.
    wrongPart.replace(wrongPart.find("pcrc32=") + 7, 8, "00000000");
    EXPECT_EQ(decodeBytes(5, wrongPart).result, 24);
}

TEST(EncoderFiles, StreamBuffersFollowTheSizeHint) {
    TempDir folder;
    int32_t counter = 0;
    struct Case {
        uint64_t hint;
        int32_t size;
    } cases[] = {{0, 1024}, {10, 1024}, {5000, 5000}, {100000, 100000}, {uint64_t{1} << 40, 524288}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        PartFileStream stream(counter, 1, nullptr, nullptr, 0);
        EXPECT_EQ(stream.setBufferSize(c.hint), 0);
        EXPECT_EQ(stream.bufferSize(), c.size);
    }
    {
        // Memory short: halved down to the size that needs no allocation.
        AllocationFailureScope noMemory(0);
        FileStream stream(nullptr, nullptr, 0);
        EXPECT_EQ(stream.setBufferSize(524288), 0);
        // With no allocation possible, the stream keeps kBufferSize and still reports success.
        EXPECT_EQ(stream.bufferSize(), FileStream::kBufferSize);
    }
    // The smallest buffer carries data across many refills both ways, through a series of files.
    std::mt19937 random(1024);
    const std::string data = randomBytes(random, 20000);
    // 20000 bytes make 371 base64 lines of 74 bytes. Fourteen lines (1036 bytes) fit in 1100, so
    // about 27 files are written.
    ASSERT_EQ(encodeToFile(1, data, folder.file("small??"), 1100), 0);
    EXPECT_GT(filesIn(folder).size(), 20u);
    const EncoderRun back = decodeFile(1, folder.file("small??"));
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(back.output, data);
}

TEST(EncoderFiles, OverlongLinesAndSplitLimits) {
    // Lines longer than a read of 1023 bytes: an escape or a CR LF cut at the boundary still counts whole.
    for (size_t pad = 1018; pad <= 1024; ++pad) {
        SCOPED_TRACE(pad);
        const std::string prefix(pad, 'a');
        // As pad runs from 1018 to 1024, the escapes and the CR LF move across position 1023,
        // where a read ends.
        const EncoderRun escape = decodeBytes(2, prefix + "=41=42b\r\nc");
        EXPECT_EQ(escape.result, 0);
        EXPECT_EQ(escape.output, prefix + "ABb\r\nc");
        const std::string text = prefix + "\r\n" + prefix + " \r\nx";
        const EncoderRun encoded = encodeBytes(2, text);
        // No "=0D" appears, so the CR of each CR LF stays a line end even where a read cuts the
        // line.
        EXPECT_EQ(encoded.output.find("=0D"), std::string::npos);
        EXPECT_EQ(decodeBytes(2, encoded.output).output, text);
        // Format 9 decodes the entity and turns each CR LF into LF.
        const EncoderRun xml = decodeBytes(9, prefix + "\r\n&lt;\r\n");
        EXPECT_EQ(xml.output, prefix + "\n<\n");
    }
    // Uuencode splitting: a part too small for its own lines, too many parts, or no "?" to name them.
    TempDir folder;
    const std::string data(20000, 'u');
    // By the estimate of the uuencode test, 244 bytes leave nothing for lines after the part
    // overhead. 400 bytes need (28000 + 1046) / 156 + 1 = 187 parts. Both give 12.
    EXPECT_EQ(encodeToFile(0, data, folder.file("tiny??"), 244, false, "d"), 12);
    EXPECT_EQ(encodeToFile(0, data, folder.file("many??"), 400, false, "d"), 12);
    // Splitting with no "?" in the name gives 10, while a limit above the whole output needs no
    // split and succeeds.
    EXPECT_EQ(encodeToFile(0, data, folder.file("one.uue"), 2000, false, "d"), 10);
    EXPECT_EQ(encodeToFile(0, data, folder.file("fits.uue"), 40000, false, "d"), 0);
}
