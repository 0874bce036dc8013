// Internal helpers shared by the HFS Plus and HFS tree rebuilds.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zk/engine/btree_pack.h"
#include "zk/engine/engine_state.h"

namespace zk::engine::rebuild_detail {

// Packs a new tree from the records straight into the pseudo drive: each
// node is written by number as it is made, with the pseudo drive on.
// With `release`, each record's memory is given back as soon as its leaf is
// written (the records are left empty): the records and the new tree are
// then not both held whole.
template <class Writer>
inline int packIntoPseudo(EngineState& st, const TreeShape& shape,
                          std::vector<std::vector<uint8_t>>& records, BTHeaderRec& header,
                          Writer write, bool release = false)
{
    const bool was = st.usePseudo;
    st.usePseudo = true;
    size_t sinceTrim = 0;
    LeafDone done;
    if (release)
        done = [&](size_t first, size_t count) {
            for (size_t i = first; i < first + count; ++i) {
                sinceTrim += records[i].capacity();
                std::vector<uint8_t>().swap(records[i]);
            }
            // Freed records lie together in the heap: hand their pages back
            // now and then, not only at the end.
            if (sinceTrim >= (8u << 20)) {
                ::malloc_trim(0);
                sinceTrim = 0;
            }
        };
    const int result = packTree(
        shape, records, header,
        [&](uint32_t n, const std::vector<uint8_t>& bytes) { return write(st, n, bytes); }, done);
    st.usePseudo = was;
    return result;
}

inline uint32_t nodesOfFile(uint64_t logicalSize, uint16_t nodeSize)
{
    if (nodeSize == 0)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(logicalSize / nodeSize, 0xFFFFFFFFu));
}

// A valid node size for a tree: the header's own when it is a power of two
// from 512 to 32768, else the format's default.
inline uint16_t treeNodeSize(uint16_t headerSize, uint16_t fallback)
{
    if (headerSize >= 512 && headerSize <= 32768 && (headerSize & (headerSize - 1)) == 0)
        return headerSize;
    return fallback;
}

inline void adoptHeader(TreeFile& file, const BTHeaderRec& header)
{
    file.header = header;
    file.headerNode = BTNodeDescriptor{0, 0, kBTHeaderNode, 0, 3, 0};
    file.nodeSize = header.nodeSize;
    file.nodeMap.clear();
}

} // namespace zk::engine::rebuild_detail
