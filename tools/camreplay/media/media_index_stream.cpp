/*
 * Gives a stdio stream over a file descriptor its own page cache. The four callbacks handed to
 * fopencookie share one SPagedStream: reads and writes go piece by piece through Page, which
 * loads, creates or evicts pages, and a seek only moves pos. Data reaches the descriptor through
 * WriteOut alone, on eviction and in PagedClose, so the file is complete only once the stream is
 * closed. A failed read, write or close on the descriptor sets the caller's flag, which then stays
 * set.
 */
#include "media_index_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace camreplay {

namespace {

const int64_t PAGE_SIZE = 64 * 1024;
const size_t MAX_RESIDENT_PAGES = 256;  // 16 MiB

struct SPage {
    std::vector<uint8_t> data;
    bool dirty = false;
    uint64_t lastUse = 0;
};

struct SPagedStream {
    int fd = -1;
    bool* failed = nullptr;
    int64_t pos = 0;
    int64_t size = 0;      // the stream's length
    int64_t onDisk = 0;    // bytes of the file written so far
    uint64_t uses = 0;
    std::map<int64_t, SPage> pages;

    bool WriteOut(int64_t number, SPage& page)
    {
        if (!page.dirty)
            return true;
        const int64_t start = number * PAGE_SIZE;
        // The last page is cut at the stream's length so that the file gets no padding: with size
        // 100000, page 1 starts at 65536 and writes 34464 bytes.
        const int64_t length = std::min(PAGE_SIZE, size - start);
        for (int64_t done = 0; done < length;) {
            const ssize_t n = pwrite(fd, page.data.data() + done, static_cast<size_t>(length - done), start + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                *failed = true;
                return false;
            }
            done += n;
        }
        onDisk = std::max(onDisk, start + length);
        page.dirty = false;
        return true;
    }

    // The pointer holds until the next call, which may evict that page. Null means that a write or
    // read failed; a page that could not be written out stays in memory, still dirty.
    SPage* Page(int64_t number)
    {
        auto it = pages.find(number);
        if (it == pages.end()) {
            if (pages.size() >= MAX_RESIDENT_PAGES) {
                // Each use gets a new number, so the smallest is the page left unused longest.
                auto oldest = pages.begin();
                for (auto p = pages.begin(); p != pages.end(); ++p)
                    if (p->second.lastUse < oldest->second.lastUse)
                        oldest = p;
                if (!WriteOut(oldest->first, oldest->second))
                    return nullptr;
                pages.erase(oldest);
            }
            SPage page;
            page.data.assign(PAGE_SIZE, 0);
            const int64_t start = number * PAGE_SIZE;
            // Only bytes already written can be read back; the rest of the page stays zero, and a
            // page wholly past onDisk needs no read.
            const int64_t have = std::min(PAGE_SIZE, onDisk - start);
            if (have > 0 && pread(fd, page.data.data(), static_cast<size_t>(have), start) != have) {
                *failed = true;
                return nullptr;
            }
            it = pages.emplace(number, std::move(page)).first;
        }
        it->second.lastUse = ++uses;
        return &it->second;
    }
};

ssize_t PagedRead(void* cookie, char* buf, size_t size)
{
    SPagedStream* s = static_cast<SPagedStream*>(cookie);
    size_t done = 0;
    while (done < size && s->pos < s->size) {
        SPage* page = s->Page(s->pos / PAGE_SIZE);
        if (!page)
            return -1;
        const int64_t at = s->pos % PAGE_SIZE;
        const size_t n = static_cast<size_t>(std::min<int64_t>({PAGE_SIZE - at, s->size - s->pos,
                                                                 static_cast<int64_t>(size - done)}));
        std::memcpy(buf + done, page->data.data() + at, n);
        done += n;
        s->pos += static_cast<int64_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t PagedWrite(void* cookie, const char* buf, size_t size)
{
    SPagedStream* s = static_cast<SPagedStream*>(cookie);
    size_t done = 0;
    while (done < size) {
        SPage* page = s->Page(s->pos / PAGE_SIZE);
        if (!page)
            return done ? static_cast<ssize_t>(done) : -1;
        const int64_t at = s->pos % PAGE_SIZE;
        // A range that crosses pages is split: 32 bytes at pos 65530 put 6 in page 0 and 26 in
        // page 1.
        const size_t n = static_cast<size_t>(std::min<int64_t>(PAGE_SIZE - at, static_cast<int64_t>(size - done)));
        std::memcpy(page->data.data() + at, buf + done, n);
        page->dirty = true;
        done += n;
        s->pos += static_cast<int64_t>(n);
        // This must grow before the next Page call, since an eviction there measures its page by
        // size.
        s->size = std::max(s->size, s->pos);
    }
    return static_cast<ssize_t>(done);
}

int PagedSeek(void* cookie, off64_t* offset, int whence)
{
    SPagedStream* s = static_cast<SPagedStream*>(cookie);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->size;
    const int64_t to = base + *offset;
    // A position past the end is allowed; a write there leaves a gap that reads as zeros.
    if (to < 0 || (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END))
        return -1;
    s->pos = to;
    *offset = to;
    return 0;
}

int PagedClose(void* cookie)
{
    std::unique_ptr<SPagedStream> s(static_cast<SPagedStream*>(cookie));
    bool ok = true;
    // WriteOut comes before && ok, so the other pages are still tried after one fails.
    for (auto& p : s->pages)
        ok = s->WriteOut(p.first, p.second) && ok;
    if (close(s->fd) != 0) {
        *s->failed = true;
        ok = false;
    }
    return ok ? 0 : -1;
}

}  // namespace

FILE* OpenPagedIndexStream(int fd, bool* failed)
{
    std::unique_ptr<SPagedStream> s(new SPagedStream);
    s->fd = fd;
    s->failed = failed;
    *failed = false;
    cookie_io_functions_t io;
    io.read = PagedRead;
    io.write = PagedWrite;
    io.seek = PagedSeek;
    io.close = PagedClose;
    FILE* f = fopencookie(s.get(), "w+", io);
    if (f)
        s.release();
    return f;
}

}  // namespace camreplay
