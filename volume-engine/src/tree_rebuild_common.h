// Internal helpers shared by the HFS Plus and HFS tree rebuilds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zk/engine/engine_state.h"

namespace zk::engine::rebuild_detail {

// Writes every node of a packed tree by number, with the pseudo drive on.
template <class Writer>
inline int writeNodes(EngineState& st, const std::vector<std::vector<uint8_t>>& nodes, Writer write)
{
    const bool was = st.usePseudo;
    st.usePseudo = true;
    int result = 0;
    for (size_t n = 0; n < nodes.size() && result == 0; ++n)
        result = write(st, static_cast<uint32_t>(n), nodes[n]);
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
