/*
 * Keeps used and free nodes in one doubly linked chain: elements in list order from m_pFirst, then
 * free nodes from m_pCurrent to m_pLast. Insertions fill the node at m_pCurrent, in place or after
 * relinking it to the front; removals clear a node and hang it at the tail. The first insertion
 * allocates the buffer, and one that finds m_pCurrent null goes through Grow. There is no locking,
 * so threads sharing a list must serialise access themselves.
 */
#pragma once
// Pointer list whose nodes live in one buffer that doubles when full, so
// steady-state insertion and removal do no heap allocation.
#include <cstdint>
#include <cstdlib>

namespace VaroCommon {

template <typename T>
class CVaroList {
 public:
  // Only records the capacity; zero or a negative count falls back to 50.
  explicit CVaroList(int32_t iMaxNodeCount = 50) : m_iMaxNodeCount(iMaxNodeCount > 0 ? iMaxNodeCount : 50) {}
  // Frees the nodes alone; the elements pointed to stay the caller's to release.
  ~CVaroList() { std::free(m_pNodes); }

  int32_t size() const { return m_iCurrentNodeCount; }
  bool empty() const { return m_iCurrentNodeCount == 0; }
  int32_t capacity() const { return m_iMaxNodeCount; }

  // First element, or null when empty.
  T* begin() const { return m_iCurrentNodeCount > 0 ? m_pFirst->pPointer : nullptr; }

  bool push_back(T* pElement) {
    if (pElement == nullptr || !TakeFreeNodeReady()) return false;
    m_pCurrent->pPointer = pElement;
    // Becomes null when the last free node is used, which makes the next insertion grow the
    // buffer.
    m_pCurrent = m_pCurrent->pNextNode;
    ++m_iCurrentNodeCount;
    return true;
  }

  bool push_front(T* pElement) {
    if (pElement == nullptr || !TakeFreeNodeReady()) return false;
    SNode* node = m_pCurrent;
    m_pCurrent = node->pNextNode;
    // In an empty list the free node is already first, so no links change.
    if (node != m_pFirst) {
      // Unlink the free node and put it in front.
      node->pPrevNode->pNextNode = node->pNextNode;
      if (node->pNextNode) node->pNextNode->pPrevNode = node->pPrevNode;
      else m_pLast = node->pPrevNode;
      node->pPrevNode = nullptr;
      node->pNextNode = m_pFirst;
      m_pFirst->pPrevNode = node;
      m_pFirst = node;
    }
    node->pPointer = pElement;
    ++m_iCurrentNodeCount;
    return true;
  }

  T* pop_front() {
    if (m_iCurrentNodeCount == 0) return nullptr;
    T* element = m_pFirst->pPointer;
    Release(m_pFirst);
    return element;
  }

  void erase(T* pElement) {
    // Stops at the first free node and removes only the first match, so a duplicate further on
    // stays.
    for (SNode* node = m_pFirst; node != nullptr && node != m_pCurrent; node = node->pNextNode) {
      if (node->pPointer == pElement) {
        Release(node);
        return;
      }
    }
  }

  bool find(T* pElement) const {
    for (SNode* node = m_pFirst; node != nullptr; node = node->pNextNode)
      if (node->pPointer == pElement) return true;
    return false;
  }

  // Element at position i (0 = first), or null.
  T* at(int32_t i) const {
    if (i < 0 || i >= m_iCurrentNodeCount) return nullptr;
    SNode* node = m_pFirst;
    while (i-- > 0) node = node->pNextNode;
    return node->pPointer;
  }

  bool Grow() {
    const int32_t newCount = m_iMaxNodeCount * 2;
    SNode* nodes = Allocate(newCount);
    if (nodes == nullptr) return false;
    int32_t i = 0;
    // Follows links rather than buffer order, because push_front and Release shuffle the chain;
    // the copy is contiguous again.
    for (SNode* node = m_pFirst; node != nullptr && i < m_iMaxNodeCount; node = node->pNextNode)
      nodes[i++].pPointer = node->pPointer;
    std::free(m_pNodes);
    m_pNodes = nodes;
    // Relies on every old node being in use, as when TakeFreeNodeReady calls this. From 50 full
    // nodes, the count is 50, the capacity 100 and m_pCurrent is nodes[50].
    m_iCurrentNodeCount = m_iMaxNodeCount;
    m_iMaxNodeCount = newCount;
    m_pFirst = &nodes[0];
    m_pLast = &nodes[newCount - 1];
    m_pCurrent = &nodes[m_iCurrentNodeCount];
    return true;
  }

 private:
  struct SNode {
    T* pPointer;
    SNode* pPrevNode;
    SNode* pNextNode;
  };

  static SNode* Allocate(int32_t n) {
    SNode* nodes = static_cast<SNode*>(std::malloc(sizeof(SNode) * static_cast<size_t>(n)));
    if (nodes == nullptr) return nullptr;
    for (int32_t i = 0; i < n; ++i) {
      nodes[i].pPointer = nullptr;
      nodes[i].pPrevNode = i > 0 ? &nodes[i - 1] : nullptr;
      nodes[i].pNextNode = i + 1 < n ? &nodes[i + 1] : nullptr;
    }
    return nodes;
  }

  // Makes sure m_pCurrent is a free node.
  bool TakeFreeNodeReady() {
    if (m_pNodes == nullptr) {
      m_pNodes = Allocate(m_iMaxNodeCount);
      if (m_pNodes == nullptr) return false;
      m_pFirst = m_pCurrent = m_pNodes;
      m_pLast = &m_pNodes[m_iMaxNodeCount - 1];
    }
    return m_pCurrent != nullptr || Grow();
  }

  // Clears a used node and moves it to the tail, behind the free nodes.
  void Release(SNode* node) {
    node->pPointer = nullptr;
    // A node that is already last keeps its place; any other has a successor, so pNextNode can be
    // followed below.
    if (node != m_pLast) {
      if (node->pPrevNode) node->pPrevNode->pNextNode = node->pNextNode;
      else m_pFirst = node->pNextNode;
      node->pNextNode->pPrevNode = node->pPrevNode;
      node->pPrevNode = m_pLast;
      node->pNextNode = nullptr;
      m_pLast->pNextNode = node;
      m_pLast = node;
    }
    // The list was full, so this node, now at the tail, is the only free one.
    if (m_pCurrent == nullptr) m_pCurrent = node;
    --m_iCurrentNodeCount;
  }

  int32_t m_iCurrentNodeCount = 0;
  int32_t m_iMaxNodeCount;
  SNode* m_pNodes = nullptr;
  SNode* m_pFirst = nullptr;
  SNode* m_pLast = nullptr;
  SNode* m_pCurrent = nullptr;  // first free node

  CVaroList(const CVaroList&) = delete;
  CVaroList& operator=(const CVaroList&) = delete;
};

}  // namespace VaroCommon
