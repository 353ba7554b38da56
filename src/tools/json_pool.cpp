// The pool allocator under every document: chunks from the heap, the pointer bump, and the
// process-wide counters with the lock that guards them. It knows nothing of values, so it
// stands apart from the layer that builds them.

#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "tools/json.h"

namespace rapidjson {

// The shared pool allocator's lock; rank 15 in src/THREADS.md.
std::recursive_mutex& s_mutex() {
    // The mutex is never deleted, so a pool destroyed during static destruction can still lock it.
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

namespace {

// Blocks are rounded to the platform's value alignment (4 bytes on 32-bit targets, 8 on
// 64-bit ones), so that the values, pointers and doubles placed in them are aligned.
constexpr std::size_t kAlign = RAPIDJSON_ALIGN(1);
// The constructor over a caller's buffer masks with ~(kAlign - 1), which rounds correctly only for
// a power of two.
static_assert(kAlign == 8 || kAlign == 4, "pool rounding");

std::size_t round_up(std::size_t n) { return RAPIDJSON_ALIGN(n); }

// Ends every failed request by throwing, so callers need no null check. AddChunk passes the
// chunk's capacity, which can be larger than the block asked for.
[[noreturn]] void out_of_memory(std::size_t size) {
    JsonErrorReport("rapidJson: MemoryPoolAllocator: out of memory, size = %zu\n", size);
    throw std::bad_alloc();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Allocator

std::atomic<bool> PoolAllocator::s_bRapidjSonStatEnabled{true};
std::atomic<bool> PoolAllocator::s_bRapidjSonStatLogEnabled{false};
std::atomic<std::int64_t> PoolAllocator::s_lNumberOfAllocator{0};
// Sum of the data capacities of chunks taken from the base allocator; chunk headers and a caller's
// buffer are not included.
std::atomic<std::int64_t> PoolAllocator::s_lMemoryAllocated{0};
std::atomic<std::int64_t> PoolAllocator::s_lLastAddChunkMemoryAllocated{0};
std::atomic<std::int64_t> PoolAllocator::s_lLastClearMemoryAllocated{0};

// The header size is rounded up so that the first block after it is aligned too.
char* PoolAllocator::data_of(ChunkHeader* c) {
    return reinterpret_cast<char*>(c) + round_up(sizeof(ChunkHeader));
}

void PoolAllocator::count_in() {
    if (!s_bRapidjSonStatEnabled) return;
    std::int64_t n;
    {
        std::lock_guard<std::recursive_mutex> lock(s_mutex());
        n = ++s_lNumberOfAllocator;
    }
    // The destructor goes by this mark rather than the flag, so turning statistics on or off
    // during a pool's life cannot unbalance the count.
    counted_ = true;
    if (s_bRapidjSonStatLogEnabled)
        JsonErrorReport("[0x%x] rapidJson: MemoryPoolAllocator ctor: %lld\n", unsigned(m_iAllocatorId), (long long)n);
}

PoolAllocator::PoolAllocator(std::size_t chunkCapacity, CrtAllocator* baseAllocator)
    : chunk_capacity_(chunkCapacity), baseAllocator_(baseAllocator) {
    // ownBaseAllocator_ is set only when the pool made the allocator itself; the destructor
    // deletes that one and leaves a caller's alone.
    if (!baseAllocator_) baseAllocator_ = ownBaseAllocator_ = new CrtAllocator();
    count_in();
    AddChunk(next_chunk(0));
}

PoolAllocator::PoolAllocator(int id) : chunk_capacity_(kDefaultChunkCapacity) {
    // Set before count_in(), which prints the id.
    m_iAllocatorId = id;
    baseAllocator_ = ownBaseAllocator_ = new CrtAllocator();
    count_in();
    AddChunk(next_chunk(0));
}

PoolAllocator::PoolAllocator(void* buffer, std::size_t size, std::size_t chunkCapacity, CrtAllocator* baseAllocator)
    : chunk_capacity_(chunkCapacity), baseAllocator_(baseAllocator) {
    count_in();
    // The header goes at the buffer's first aligned address; a buffer too small for it is
    // not used.
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(buffer);
    // With kAlign 8, a buffer at 0x1003 gives aligned 0x1008 and skip 5.
    std::uintptr_t aligned = (start + kAlign - 1) & ~std::uintptr_t(kAlign - 1);
    std::size_t skip = aligned - start;
    std::size_t header = round_up(sizeof(ChunkHeader));
    if (buffer && size >= skip + header) {
        // Holds the aligned address, not the caller's pointer, because Clear() recognises this
        // chunk by comparing it with the head.
        userBuffer_ = reinterpret_cast<void*>(aligned);
        chunkHead_ = static_cast<ChunkHeader*>(userBuffer_);
        // Rounded down to whole alignment units: 100 bytes left after the header give a capacity
        // of 96 with kAlign 8.
        chunkHead_->capacity = (size - skip - header) & ~std::uint64_t(kAlign - 1);
        chunkHead_->size = 0;
        chunkHead_->next = nullptr;
    }
    if (!baseAllocator_) baseAllocator_ = ownBaseAllocator_ = new CrtAllocator();
    if (!chunkHead_) AddChunk(next_chunk(0));
}

PoolAllocator::~PoolAllocator() {
    // Must come before the delete below, since Clear() returns the chunks through baseAllocator_,
    // which may be that very object.
    Clear();
    delete ownBaseAllocator_;
    if (counted_) {
        std::int64_t n;
        {
            std::lock_guard<std::recursive_mutex> lock(s_mutex());
            n = --s_lNumberOfAllocator;
        }
        if (s_bRapidjSonStatLogEnabled)
            JsonErrorReport("[0x%x] rapidJson: MemoryPoolAllocator dtor: %lld\n", unsigned(m_iAllocatorId), (long long)n);
    }
}

void* PoolAllocator::Malloc(std::size_t size) {
    if (m_bAllocationProhibited) {
        JsonErrorReport("rapidJson: Malloc: allocation prohibited, size = %zu\n", size);
        if (s_bRapidjSonStatEnabled)
            JsonErrorReport("rapidJson: MemoryPoolAllocator: number of allocator: %lld, memory allocated: %lld\n",
                            (long long)s_lNumberOfAllocator.load(), (long long)s_lMemoryAllocated.load());
    }
    // Rounding up a size this close to the maximum would wrap round to a tiny one.
    if (size > std::numeric_limits<std::size_t>::max() - kAlign) out_of_memory(size);
    size = round_up(size);
    // Only the head chunk is bumped, so room left in an older chunk stays unused until Clear().
    if (!chunkHead_ || chunkHead_->size + size > chunkHead_->capacity) AddChunk(next_chunk(size));
    char* block = data_of(chunkHead_) + chunkHead_->size;
    chunkHead_->size += size;
    return block;
}

void* PoolAllocator::Realloc(void* originalPtr, std::size_t originalSize, std::size_t newSize) {
    if (!originalPtr) return Malloc(newSize);
    // Shrinking keeps the block and gives no room back.
    if (originalSize >= newSize) return originalPtr;
    if (newSize > std::numeric_limits<std::size_t>::max() - kAlign) out_of_memory(newSize);
    std::size_t used = round_up(originalSize);
    std::size_t increment = round_up(newSize) - used;
    // Grows in place when the block is the last one in the head chunk and the chunk has room. With
    // 8-byte rounding, going from 10 to 30 bytes gives used 16 and increment 16, so only the
    // chunk's size moves.
    if (chunkHead_ && chunkHead_->size >= used &&
        static_cast<char*>(originalPtr) == data_of(chunkHead_) + chunkHead_->size - used &&
        chunkHead_->size + increment <= chunkHead_->capacity) {
        chunkHead_->size += increment;
        return originalPtr;
    }
    // The old block is not freed; its bytes stay taken until Clear().
    void* block = Malloc(newSize);
    if (originalSize) std::memcpy(block, originalPtr, originalSize);
    return block;
}

// A nonzero chunk_capacity_ fixes the regular size. With zero, successive regular chunks are 2048,
// 2048, 4096, 8192 and so on up to 65536, while a request of 100000 gets a chunk of exactly
// 100000. A caller's buffer is not part of held_, so the first heap chunk after it is 2048.
std::size_t PoolAllocator::next_chunk(std::size_t size) const {
    std::size_t regular = chunk_capacity_;
    if (!regular) {
        // As much as the chunks so far hold: the document doubles its room each time.
        regular = held_ < tools::limits::json_first_chunk_capacity ? tools::limits::json_first_chunk_capacity
                  : held_ > tools::limits::json_chunk_capacity    ? tools::limits::json_chunk_capacity
                                                                   : std::size_t(held_);
    }
    return regular > size ? regular : size;
}

bool PoolAllocator::AddChunk(std::size_t capacity) {
    std::size_t header = round_up(sizeof(ChunkHeader));
    if (capacity > std::numeric_limits<std::size_t>::max() - header) out_of_memory(capacity);
    if (!baseAllocator_) baseAllocator_ = ownBaseAllocator_ = new CrtAllocator();
    auto* chunk = static_cast<ChunkHeader*>(baseAllocator_->Malloc(header + capacity));
    if (!chunk) out_of_memory(capacity);
    chunk->capacity = capacity;
    chunk->size = 0;
    // New chunks go in front, which keeps a caller's buffer last in the list; Clear() relies on
    // that.
    chunk->next = chunkHead_;
    chunkHead_ = chunk;
    held_ += capacity;
    if (s_bRapidjSonStatEnabled) {
        std::int64_t total;
        {
            std::lock_guard<std::recursive_mutex> lock(s_mutex());
            total = (s_lMemoryAllocated += std::int64_t(capacity));
        }
        s_lLastAddChunkMemoryAllocated = total;
        if (s_bRapidjSonStatLogEnabled)
            JsonErrorReport("[0x%x] rapidJson: MemoryPoolAllocator: AddChunk: memory: %lld\n", unsigned(m_iAllocatorId),
                            (long long)total);
    }
    // Failure throws instead, so false is never returned.
    return true;
}

// Invalidates every block handed out. Heap chunks are freed from the head until the list is empty
// or the caller's buffer is reached; an emptied pool gets a new chunk at the next Malloc().
void PoolAllocator::Clear() {
    std::int64_t released = 0;
    while (chunkHead_ && chunkHead_ != userBuffer_) {
        ChunkHeader* next = chunkHead_->next;
        released += std::int64_t(chunkHead_->capacity);
        baseAllocator_->Free(chunkHead_);
        chunkHead_ = next;
    }
    if (chunkHead_) chunkHead_->size = 0;
    // Chunk growth starts again from the first size.
    held_ = 0;
    if (s_bRapidjSonStatEnabled) {
        std::int64_t total;
        {
            std::lock_guard<std::recursive_mutex> lock(s_mutex());
            total = (s_lMemoryAllocated -= released);
        }
        s_lLastClearMemoryAllocated = total;
        if (s_bRapidjSonStatLogEnabled)
            JsonErrorReport("[0x%x] rapidJson: MemoryPoolAllocator: clear(%lld): memory: %lld\n",
                            unsigned(m_iAllocatorId), (long long)released, (long long)total);
    }
}

// Includes a caller's buffer, unlike held_ and the shared memory counter.
std::size_t PoolAllocator::Capacity() const {
    std::size_t n = 0;
    for (ChunkHeader* c = chunkHead_; c; c = c->next) n += c->capacity;
    return n;
}

// Counts rounded block sizes, including old blocks that Realloc() has moved away from.
std::size_t PoolAllocator::Size() const {
    std::size_t n = 0;
    for (ChunkHeader* c = chunkHead_; c; c = c->next) n += c->size;
    return n;
}

}  // namespace rapidjson
