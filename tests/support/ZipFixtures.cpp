/*
 * Builds zip archives with Python, Info-ZIP and minizip, and reads archives and hashes back
 * through outside tools, so that tests have something independent to compare with. The shell-based
 * helpers assemble a command, quote its parts and run it through RunCommand; the archive makers
 * and ReadZipWithPython turn a failure into std::runtime_error with the tool's output. Binary
 * names and contents cross into and out of Python as hex. FlipByte and WithCrc32 need no outside
 * tool: one changes a byte of a file in place, the other shapes contents to a given CRC-32.
 */
#include "support/ZipFixtures.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <minizip/zip.h>
#include <zlib.h>

#include "support/TestSupport.h"

namespace testing_support {

namespace {

// The script travels as a single command argument, so the system's limit on argument length bounds
// it; entry data counts double there because it is written in hex. Standard error is merged into
// the output so that the exception carries Python's traceback.
void RunPython(const std::string& script) {
    int exitCode = 0;
    std::string output = RunCommand("python3 -c " + ShellQuote(script) + " 2>&1", &exitCode);
    if (exitCode != 0)
        throw std::runtime_error("python failed: " + output);
}

// Hex keeps quotes, line ends and zero bytes from breaking the Python literal: the two characters
// a' become bytes.fromhex('6127').
std::string PyBytes(const std::string& data) {
    return "bytes.fromhex('" + Hex(data) + "')";
}

}  // namespace

std::string Hex(const std::string& data) {
    static const char* digits = "0123456789abcdef";
    std::string result;
    // The loop variable must be unsigned: a byte such as 0xE9 held in a signed char would be
    // negative and index before the table. Here it gives 14 and 9, hence "e9".
    for (unsigned char c : data) {
        result += digits[c >> 4];
        result += digits[c & 15];
    }
    return result;
}

// Names and data are hex-encoded, but `path` and each entry's `options` go into the script as they
// stand: the path must fit a single-quoted Python literal, and the options must be valid dict
// items.
void MakePythonZip(const std::string& path, const std::vector<PyZipEntry>& entries, const PyZipOptions& options) {
    std::ostringstream script;
    script << "import zipfile\n";
    // zipfile writes the Zip64 end record once the entry count exceeds this limit, so with 0 a
    // single entry is enough.
    if (options.zip64)
        script << "zipfile.ZIP_FILECOUNT_LIMIT = 0\n";
    // The wrapper offers neither tell nor seek. zipfile then cannot go back to fill in sizes and
    // CRC in the local header, and writes data descriptors instead.
    script << "class Unseekable:\n"
              "    def __init__(self, f): self.f = f\n"
              "    def write(self, b): return self.f.write(b)\n"
              "    def flush(self): self.f.flush()\n"
              "entries = [\n";
    for (const PyZipEntry& e : entries)
        script << "  (" << PyBytes(e.name) << ".decode('utf-8'), " << PyBytes(e.data) << ", {" << e.options << "}),\n";
    // The keys that are not ZipInfo attributes are popped before the setattr loop, which would
    // fail on them. The deflate default is set earlier, so an entry's own compress_type wins.
    // central_method is applied after writestr has written the local header but before close
    // writes the central directory, which is why only the latter shows it; reversing filelist
    // relies on the same order.
    script << "]\n"
              "f = open('"
           << path << "', 'wb')\n"
           << "z = zipfile.ZipFile(" << (options.streamed ? "Unseekable(f)" : "f") << ", 'w')\n"
           << "for name, data, opts in entries:\n"
              "    zi = zipfile.ZipInfo(name, date_time=opts.pop('date_time', (2020, 1, 2, 3, 4, 6)))\n"
              "    zi.compress_type = zipfile.ZIP_DEFLATED\n"
              "    central = opts.pop('central_method', None)\n"
              "    level = opts.pop('level', None)\n"
              "    for k, v in opts.items(): setattr(zi, k, v)\n"
              "    z.writestr(zi, data, compresslevel=level)\n"
              "    if central is not None: zi.compress_type = central\n"
           << (options.reverseDirectory ? "z.filelist.reverse()\n" : "")
           << "z.close()\n"
              "f.close()\n";
    RunPython(script.str());
}

void MakeInfoZip(const std::string& workDir, const std::string& archivePath,
                 const std::vector<std::pair<std::string, std::string>>& files, const std::string& zipArgs,
                 bool streamed) {
    std::string source = workDir + "/infozip_src";
    // Starting from an empty directory keeps files of an earlier call with the same workDir out of
    // the archive when zipArgs asks for recursion.
    std::filesystem::remove_all(source);
    std::filesystem::create_directories(source);
    std::string names;
    for (const auto& [name, contents] : files) {
        std::string full = source + "/" + name;
        // For a directory name the contents are ignored. For a file the parent directories are
        // made first, so "a/b.txt" needs no entry for "a/".
        if (!name.empty() && name.back() == '/') {
            std::filesystem::create_directories(full);
        } else {
            std::filesystem::create_directories(std::filesystem::path(full).parent_path());
            WriteFile(full, contents);
        }
        names += " " + ShellQuote(name);
    }
    // Running inside the source directory keeps the entry names relative. A relative archivePath
    // would be resolved there too. zipArgs stays unquoted so that it can hold several options.
    std::string command = "cd " + ShellQuote(source) + " && zip -q " + zipArgs;
    if (streamed)
        command += " -" + names + " | cat > " + ShellQuote(archivePath);
    else
        command += " " + ShellQuote(archivePath) + names;
    int exitCode = 0;
    std::string output = RunCommand(command + " 2>&1", &exitCode);
    if (exitCode != 0)
        throw std::runtime_error("zip failed: " + output);
}

MinizipEntry MinizipEntryOf(const std::string& name, const std::string& data, int method, int level) {
    MinizipEntry e;
    e.name = name;
    e.data = data;
    e.method = method;
    e.level = level;
    return e;
}

void MakeMinizipZip(const std::string& path, const std::vector<MinizipEntry>& entries) {
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        throw std::runtime_error("zipOpen failed: " + path);
    for (const MinizipEntry& e : entries) {
        zip_fileinfo info = {};
        info.dosDate = e.dosDate;
        info.internal_fa = e.internalAttribs;
        info.external_fa = e.externalAttribs;
        // Raw mode is off, so minizip compresses the data and computes the CRC itself. The
        // negative window bits select a bare deflate stream without zlib header, as zip entries
        // need. Empty extra fields and comments are passed as null.
        int result =
            zipOpenNewFileInZip4(zip, e.name.c_str(), &info, e.extraLocal.empty() ? nullptr : e.extraLocal.data(),
                                 unsigned(e.extraLocal.size()), e.extraGlobal.empty() ? nullptr : e.extraGlobal.data(),
                                 unsigned(e.extraGlobal.size()), e.comment.empty() ? nullptr : e.comment.c_str(),
                                 e.method, e.level, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0, e.flagBase);
        // Each step runs only if the one before succeeded; an empty entry is opened and closed
        // without a write.
        if (result == ZIP_OK && !e.data.empty())
            result = zipWriteInFileInZip(zip, e.data.data(), unsigned(e.data.size()));
        if (result == ZIP_OK)
            result = zipCloseFileInZip(zip);
        if (result != ZIP_OK) {
            // Closing releases the file handle before the throw; what was written so far stays on
            // disk.
            zipClose(zip, nullptr);
            throw std::runtime_error("minizip failed writing " + e.name);
        }
    }
    if (zipClose(zip, nullptr) != ZIP_OK)
        throw std::runtime_error("zipClose failed: " + path);
}

std::vector<ZipEntryView> ReadZipWithPython(const std::string& path) {
    // Prints one line per entry with blank-separated fields. Name and contents are in hex so that
    // blanks or line ends in them cannot split a field, and "-" stands for empty contents, which
    // would otherwise leave no field to read. The date is packed as DOS does: 2020-01-02 03:04:06
    // gives 0x50221883. z.read checks the CRC, so a damaged entry ends in an exception here.
    std::string script =
        "import zipfile, sys\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    d = i.date_time\n"
        "    dos = ((d[0] - 1980) << 25) | (d[1] << 21) | (d[2] << 16) | (d[3] << 11) | (d[4] << 5) | (d[5] // 2)\n"
        "    data = z.read(i)\n"
        "    print(i.filename.encode().hex(), i.compress_type, i.flag_bits, i.CRC, i.compress_size, i.file_size,\n"
        "          i.internal_attr, i.external_attr, dos, (i.create_system << 8) | i.create_version,\n"
        "          i.extract_version, len(i.extra), i.header_offset, data.hex() or '-')\n";
    int exitCode = 0;
    std::string output = RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(path) + " 2>&1", &exitCode);
    if (exitCode != 0)
        throw std::runtime_error("python could not read " + path + ": " + output);
    std::vector<ZipEntryView> result;
    std::istringstream lines(output);
    std::string line;
    auto unhex = [](const std::string& hex) {
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        return bytes;
    };
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        ZipEntryView v;
        std::string nameHex, dataHex;
        fields >> nameHex >> v.method >> v.flags >> v.crc >> v.compressedSize >> v.uncompressedSize >>
            v.internalAttribs >> v.externalAttribs >> v.dosDate >> v.madeBy >> v.versionNeeded >> v.extraLength >>
            v.headerOffset >> dataHex;
        v.name = unhex(nameHex);
        v.contents = dataHex == "-" ? "" : unhex(dataHex);
        result.push_back(v);
    }
    return result;
}

std::string PythonBlake2sHex(const std::string& data) {
    ScopedTempDir dir;
    // Passing the data through a file avoids shell quoting and the limit on argument length.
    WriteFile(dir / "data", data);
    std::string output = RunCommand("python3 -c " +
                                    ShellQuote("import hashlib, sys\n"
                                               "print(hashlib.blake2s(open(sys.argv[1], 'rb').read()).hexdigest())") +
                                    " " + ShellQuote(dir / "data"));
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

int UnzipTestExitCode(const std::string& path) {
    int exitCode = 0;
    RunCommand("unzip -tq " + ShellQuote(path) + " >/dev/null 2>&1", &exitCode);
    return exitCode;
}

// Flips the lowest bit, so 0x41 becomes 0x40. The offset must lie inside the file. The second seek
// is needed because fgetc has moved on by one byte, and C requires repositioning between a read
// and a write.
void FlipByte(const std::string& path, uint64_t offset) {
    FILE* f = fopen(path.c_str(), "r+b");
    if (!f)
        throw std::runtime_error("cannot open " + path);
    fseeko(f, off_t(offset), SEEK_SET);
    int c = fgetc(f);
    fseeko(f, off_t(offset), SEEK_SET);
    fputc(c ^ 1, f);
    fclose(f);
}

}  // namespace testing_support

namespace testing_support {

std::string WithCrc32(std::string data, uint32_t wanted) {
    if (data.size() < 4)
        throw std::invalid_argument("WithCrc32 needs at least 4 bytes");
    auto crcOf = [](const std::string& bytes) {
        return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
    };
    // The CRC is affine in the data: flipping bit i of the tail flips a fixed set of CRC bits,
    // so the tail that gives `wanted` is the solution of a 32x32 system over GF(2).
    const size_t tail = data.size() - 4;
    const uint32_t base = crcOf(data);
    // effect[bit] is the CRC change caused by flipping one tail bit. Bit 9, for example, is bit 1
    // of the second tail byte; the final loop must use the same mapping.
    uint32_t effect[32];
    for (int bit = 0; bit < 32; bit++) {
        std::string flipped = data;
        flipped[tail + size_t(bit / 8)] = char(flipped[tail + size_t(bit / 8)] ^ (1 << (bit % 8)));
        effect[bit] = crcOf(flipped) ^ base;
    }
    // Invariant of the elimination: rows[r] is the XOR of the effects of exactly those tail bits
    // that are set in choice[r]. Every swap and XOR is therefore done on both arrays.
    uint32_t rows[32], choice[32];
    for (int bit = 0; bit < 32; bit++) {
        rows[bit] = effect[bit];
        choice[bit] = 1u << bit;
    }
    // `need` is the CRC change still to be made, `picked` the tail bits chosen for it. In a
    // two-bit model with effects 3 and 1 and need 2, column 1 uses row 3, leaving need 1 and
    // picked 1; column 0 uses row 1, leaving need 0 and picked 3. Both bits are flipped, and 3 ^ 1
    // is 2.
    uint32_t need = wanted ^ base, picked = 0;
    for (int col = 31, rank = 0; col >= 0; col--) {
        int pivot = -1;
        for (int r = rank; r < 32 && pivot < 0; r++)
            if (rows[r] >> col & 1)
                pivot = r;
        if (pivot < 0)
            continue;
        std::swap(rows[rank], rows[pivot]);
        std::swap(choice[rank], choice[pivot]);
        // Clearing the column in the later rows ensures that no later pivot can disturb a bit of
        // `need` that is already settled.
        for (int r = 0; r < 32; r++) {
            if (r != rank && (rows[r] >> col & 1)) {
                rows[r] ^= rows[rank];
                choice[r] ^= choice[rank];
            }
        }
        if (need >> col & 1) {
            need ^= rows[rank];
            picked ^= choice[rank];
        }
        rank++;
    }
    if (need != 0)
        throw std::logic_error("WithCrc32 found no tail");
    for (int bit = 0; bit < 32; bit++)
        if (picked >> bit & 1)
            data[tail + size_t(bit / 8)] = char(data[tail + size_t(bit / 8)] ^ (1 << (bit % 8)));
    return data;
}

}  // namespace testing_support
