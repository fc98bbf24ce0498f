// A small AVL tree of caller records with a hidden node header in front of
// each record, in the manner of the container library.
#include "HttpCookies.h"

#include <cstddef>
#include <cstdlib>

namespace {

struct TreeNode {
    TreeNode *left;
    TreeNode *right;
    int height; // of the subtree rooted here; a leaf is 1
};

// The header is padded so the record behind it keeps the strictest
// alignment.
constexpr size_t kAlign = alignof(std::max_align_t);
// Rounds the node size up to a multiple of kAlign: with a 24-byte node and an alignment of 16, (24
// + 15) / 16 * 16 gives 32.
constexpr size_t kHeader = (sizeof(TreeNode) + kAlign - 1) / kAlign * kAlign;

// Valid only for records that TreeAlloc made; any other pointer would lead to memory that is no
// header. Search keys never pass through here, so a key may be a plain local record.
TreeNode *NodeOf(const void *record)
{
    return reinterpret_cast<TreeNode *>(static_cast<char *>(const_cast<void *>(record)) - kHeader);
}

void *RecordOf(TreeNode *node)
{
    return reinterpret_cast<char *>(node) + kHeader;
}

int Height(const TreeNode *node)
{
    return node != nullptr ? node->height : 0;
}

// Reads the children's stored heights without descending, so children must be brought up to date
// before their parent.
void Update(TreeNode *node)
{
    const int left = Height(node->left);
    const int right = Height(node->right);
    node->height = (left > right ? left : right) + 1;
}

// Needs a left child. Its right subtree holds the records between pivot and root, so it can move
// under root without upsetting the order.
void RotateRight(TreeNode *&root)
{
    TreeNode *pivot = root->left;
    root->left = pivot->right;
    pivot->right = root;
    // The old root now lies below the pivot, so its height must be settled first. `root` is a
    // reference to the parent's link, and assigning it hooks the pivot into the tree.
    Update(root);
    Update(pivot);
    root = pivot;
}

void RotateLeft(TreeNode *&root)
{
    TreeNode *pivot = root->right;
    root->right = pivot->left;
    pivot->left = root;
    Update(root);
    Update(pivot);
    root = pivot;
}

// Restores the height of `root` and, with single or double rotations, the
// rule that sibling subtrees differ in height by at most one.
void Rebalance(TreeNode *&root)
{
    Update(root);
    const int balance = Height(root->left) - Height(root->right);
    if (balance > 1) {
        // A taller inner grandchild needs the double rotation. After inserting 3, 1, 2, node 3 has
        // left child 1, whose right child is 2: the first rotation lifts 2 above 1, the second
        // puts 2 on top of 1 and 3.
        if (Height(root->left->left) < Height(root->left->right))
            RotateLeft(root->left);
        RotateRight(root);
    } else if (balance < -1) {
        if (Height(root->right->right) < Height(root->right->left))
            RotateRight(root->right);
        RotateLeft(root);
    }
}

// Returns null once the node is linked in, or the node already there that compares equal. In that
// case nothing has changed, so the way back up skips rebalancing.
TreeNode *Insert(TreeNode *&root, TreeNode *node, TreeCompareFunc compare)
{
    if (root == nullptr) {
        root = node;
        return nullptr;
    }
    const int order = compare(RecordOf(node), RecordOf(root));
    if (order == 0)
        return root;
    TreeNode *equal = Insert(order < 0 ? root->left : root->right, node, compare);
    if (equal == nullptr)
        Rebalance(root);
    return equal;
}

// Unlinks the leftmost node of a subtree that must not be empty and rebalances on the way up. The
// returned node still carries its old right link, which the caller has to overwrite.
TreeNode *RemoveSmallest(TreeNode *&root)
{
    if (root->left == nullptr) {
        TreeNode *smallest = root;
        root = root->right;
        return smallest;
    }
    TreeNode *smallest = RemoveSmallest(root->left);
    Rebalance(root);
    return smallest;
}

// Unlinks the node equal to `key` without freeing it and returns it, or null when there is none.
TreeNode *Remove(TreeNode *&root, const void *key, TreeCompareFunc compare)
{
    if (root == nullptr)
        return nullptr;
    const int order = compare(key, RecordOf(root));
    TreeNode *removed;
    if (order < 0) {
        removed = Remove(root->left, key, compare);
    } else if (order > 0) {
        removed = Remove(root->right, key, compare);
    } else {
        removed = root;
        if (root->left == nullptr) {
            root = root->right;
        } else if (root->right == nullptr) {
            root = root->left;
        } else {
            // The successor must leave the right subtree before that subtree is hung below it:
            // RemoveSmallest may change root->right, and the link is read afterwards. The
            // successor's old height is put right by Rebalance below.
            TreeNode *successor = RemoveSmallest(root->right);
            successor->left = root->left;
            successor->right = root->right;
            root = successor;
        }
    }
    if (root != nullptr && removed != nullptr)
        Rebalance(root);
    return removed;
}

// An order value other than the three visits the nodes without calling back. Links are still read
// after a callback, so the callback must neither free records nor change the tree.
void Walk(TreeNode *node, int order, TreeWalkFunc callback, void *argument)
{
    if (node == nullptr)
        return;
    if (order == TREE_PREORDER)
        callback(RecordOf(node), argument);
    Walk(node->left, order, callback, argument);
    if (order == TREE_INORDER)
        callback(RecordOf(node), argument);
    Walk(node->right, order, callback, argument);
    if (order == TREE_POSTORDER)
        callback(RecordOf(node), argument);
}

void Destroy(TreeNode *node, TreeWalkFunc callback, void *argument)
{
    if (node == nullptr)
        return;
    // Both links are read before the callback may free the record.
    TreeNode *left = node->left;
    TreeNode *right = node->right;
    Destroy(left, callback, argument);
    Destroy(right, callback, argument);
    // A callback takes over the whole release, the record's own block included. Without one only
    // that block is freed, so records that own further memory, as cookies do, need a callback.
    if (callback != nullptr)
        callback(RecordOf(node), argument);
    else
        TreeFree(RecordOf(node));
}

// The subtree's height when it is a valid AVL subtree whose records lie
// strictly between low and high (null: unbounded), else -1; counts nodes.
int Check(TreeNode *node, const void *low, const void *high, TreeCompareFunc compare, unsigned int &count)
{
    if (node == nullptr)
        return 0;
    void *record = RecordOf(node);
    // The bounds come from all ancestors, not just the parent, so a record on the wrong side of a
    // distant ancestor is found too. Equal records fail as well.
    if ((low != nullptr && compare(low, record) >= 0) || (high != nullptr && compare(record, high) >= 0))
        return -1;
    ++count;
    const int left = Check(node->left, low, record, compare, count);
    const int right = Check(node->right, record, high, compare, count);
    if (left < 0 || right < 0 || left - right > 1 || right - left > 1)
        return -1;
    const int height = (left > right ? left : right) + 1;
    return height == node->height ? height : -1;
}

} // namespace

struct Tree {
    unsigned int count;
    TreeCompareFunc compare;
    TreeNode *root;
};

extern "C" {

Tree *TreeCreate(TreeCompareFunc compare)
{
    if (compare == nullptr)
        return nullptr;
    Tree *tree = static_cast<Tree *>(calloc(1, sizeof(Tree)));
    if (tree != nullptr)
        tree->compare = compare;
    return tree;
}

// The block is zeroed, so a new record starts with null pointers and zero numbers. Release it with
// TreeFree, since plain free would get an address inside the block.
void *TreeAlloc(size_t size)
{
    void *block = calloc(1, kHeader + size);
    return block != nullptr ? RecordOf(static_cast<TreeNode *>(block)) : nullptr;
}

void TreeFree(void *record)
{
    if (record != nullptr)
        free(NodeOf(record));
}

// Null means the tree took the record, or that an argument was null. Otherwise the equal record
// already in the tree is returned, and the new one stays with the caller.
void *TreeInsert(Tree *tree, void *record)
{
    if (tree == nullptr || record == nullptr)
        return nullptr;
    TreeNode *node = NodeOf(record);
    // Clears the links, so the record must not be in a tree already: its subtrees would be lost.
    node->left = nullptr;
    node->right = nullptr;
    node->height = 1;
    TreeNode *equal = Insert(tree->root, node, tree->compare);
    if (equal != nullptr)
        return RecordOf(equal);
    ++tree->count;
    return nullptr;
}

void *TreeFind(const Tree *tree, const void *key)
{
    if (tree == nullptr || key == nullptr)
        return nullptr;
    TreeNode *node = tree->root;
    while (node != nullptr) {
        const int order = tree->compare(key, RecordOf(node));
        if (order == 0)
            return RecordOf(node);
        node = order < 0 ? node->left : node->right;
    }
    return nullptr;
}

// Hands the removed record back to the caller, who then has to free it.
void *TreeDelete(Tree *tree, const void *key)
{
    if (tree == nullptr || key == nullptr)
        return nullptr;
    TreeNode *removed = Remove(tree->root, key, tree->compare);
    if (removed == nullptr)
        return nullptr;
    --tree->count;
    removed->left = nullptr;
    removed->right = nullptr;
    return RecordOf(removed);
}

void TreeWalk(const Tree *tree, int order, TreeWalkFunc callback, void *argument)
{
    if (tree == nullptr || callback == nullptr)
        return;
    Walk(tree->root, order, callback, argument);
}

void TreeDestroy(Tree *tree, TreeWalkFunc callback, void *argument)
{
    if (tree == nullptr)
        return;
    Destroy(tree->root, callback, argument);
    free(tree);
}

unsigned int TreeCount(const Tree *tree)
{
    return tree != nullptr ? tree->count : 0;
}

// Returns 1 for a sound tree, including an empty one, whose height 0 and count 0 agree; a null
// tree gives 0.
int TreeVerify(const Tree *tree)
{
    if (tree == nullptr)
        return 0;
    unsigned int count = 0;
    return Check(tree->root, nullptr, nullptr, tree->compare, count) >= 0 && count == tree->count ? 1 : 0;
}

} // extern "C"
