// How a writer's preallocation is shared between the index file and the media file.
#ifndef CAMREPLAYER_PSFILE_ALLOC_H
#define CAMREPLAYER_PSFILE_ALLOC_H

namespace {

// The unit of preallocation and the least a preallocated file gets.
const long minimum_alloc_per_file = 4096;
// The index file's share once the total is large.
const long index_file_alloc_target = 10485760;

struct FileAllocationSplit {
    long Index;
    long Media;
};

// totalAlloc is cut down to a multiple of minimum_alloc_per_file; the two shares add up to
// that whenever it is at least twice the minimum.
inline FileAllocationSplit split_alloc_space(long totalAlloc)
{
    const long total = totalAlloc / minimum_alloc_per_file * minimum_alloc_per_file;
    FileAllocationSplit s;
    if (total < 2 * minimum_alloc_per_file) {
        s.Index = minimum_alloc_per_file;
        s.Media = minimum_alloc_per_file;
    } else if (total >= 2 * index_file_alloc_target) {
        s.Index = index_file_alloc_target;
        s.Media = total - index_file_alloc_target;
    } else {
        s.Index = minimum_alloc_per_file;
        s.Media = total - minimum_alloc_per_file;
    }
    return s;
}

}  // namespace

#endif
