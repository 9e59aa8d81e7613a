#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "twfoundation/TWList.h"
#include "twfoundation/TWString.h"

namespace {

std::vector<void *> items(TWList *list)
{
    std::vector<void *> out;
    for (; list; list = list->next) out.push_back(list->data);
    return out;
}

// Every node's links agree with its neighbours'.
void expectConsistent(TWList *list)
{
    if (!list) return;
    EXPECT_EQ(list->previous, nullptr);
    for (TWList *node = list; node->next; node = node->next) EXPECT_EQ(node->next->previous, node);
}

int a, b, c, d;

} // namespace

TEST(TWList, AppendPrependCountAndNth)
{
    EXPECT_EQ(TWListCount(nullptr), 0u);
    TWList *list = TWListAppend(nullptr, &a, 16);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size, 16u);
    EXPECT_EQ(TWListAppend(list, &b, 0), list);
    TWListAppend(list, &c, 0);
    EXPECT_EQ(items(list), (std::vector<void *>{&a, &b, &c}));
    list = TWListPrepend(list, &d, 0);
    EXPECT_EQ(items(list), (std::vector<void *>{&d, &a, &b, &c}));
    expectConsistent(list);
    EXPECT_EQ(TWListCount(list), 4u);
    EXPECT_EQ(TWListGetNth(list, 3)->data, &c);
    EXPECT_EQ(TWListGetNth(list, 4), nullptr);
    EXPECT_EQ(TWListFirst(TWListGetNth(list, 2)), list);
    EXPECT_EQ(TWListLast(list)->data, &c);
    TWListDestroy(list);
}

TEST(TWList, RemoveKeepsTheChainAndAnswersTheNewFirstNode)
{
    TWList *list = TWListAppend(TWListAppend(TWListAppend(nullptr, &a, 0), &b, 0), &c, 0);
    TWList *second = list->next;
    EXPECT_EQ(TWListRemove(list, &d), list); // not in the list
    list = TWListRemove(list, &a);
    EXPECT_EQ(list, second);
    list = TWListRemove(list, &c);
    EXPECT_EQ(items(list), (std::vector<void *>{&b}));
    expectConsistent(list);
    EXPECT_EQ(TWListRemove(list, &b), nullptr);
}

TEST(TWList, RemoveAllFullEndsTheSharedItemOnce)
{
    static int ended;
    ended = 0;
    TWList *list = nullptr;
    for (void *item : {(void *)&a, (void *)&b, (void *)&a, (void *)&c, (void *)&a}) list = TWListAppend(list, item, 0);
    list = TWListRemoveAllFull(list, &a, [](void *, uint64_t) { ended++; });
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(items(list), (std::vector<void *>{&b, &c}));
    expectConsistent(list);

    TWList *link = list->next;
    list = TWListRemoveLink(list, link);
    EXPECT_EQ(link->next, nullptr);
    EXPECT_EQ(link->previous, nullptr);
    EXPECT_EQ(items(list), (std::vector<void *>{&b}));
    TWListFree(link);
    TWListDestroyFull(list, [](void *, uint64_t) { ended++; });
    EXPECT_EQ(ended, 2);
}

TEST(TWList, CopyAndFilterMakeNewNodes)
{
    TWList *list = nullptr;
    int values[] = {1, 2, 3, 4, 5};
    for (int &v : values) list = TWListAppend(list, &v, uint64_t(v));
    TWList *copy = TWListCopy(list);
    ASSERT_EQ(TWListCount(copy), 5u);
    EXPECT_NE(copy, list);
    EXPECT_EQ(items(copy), items(list));
    TWList *odd = TWListFilter(list, [](void *, uint64_t size, void *) { return size % 2 == 1; }, nullptr);
    EXPECT_EQ(items(odd), (std::vector<void *>{&values[0], &values[2], &values[4]}));
    expectConsistent(odd);
    TWListDestroy(odd);
    TWListDestroy(copy);
    TWListDestroy(list);
}

TEST(TWList, SortMovesItemsAndKeepsTheFirstNode)
{
    // Receivers named b, A, c sorted case-insensitively.
    const char *names[] = {"b", "A", "c"};
    TWList *list = nullptr;
    for (const char *name : names) list = TWListAppend(list, TWStringWithCString(name, 0), 0);
    TWList *first = list;
    auto byName = [](void *x, void *y, void *) {
        return TWStringCompare(static_cast<TWString *>(x), static_cast<TWString *>(y));
    };
    EXPECT_EQ(TWListSortUsingFunction(list, byName, nullptr), first);
    std::string order;
    for (TWList *n = list; n; n = n->next) order += TWStringCString(static_cast<TWString *>(n->data));
    EXPECT_EQ(order, "Abc");
    TWListDestroyFull(list, [](void *data, uint64_t) { TWListDestroyNotifyRelease(data); });
}

TEST(TWList, SortHandlesDuplicatesAndOrderedInput)
{
    auto less = [](void *x, void *y, void *) -> int {
        uintptr_t p = uintptr_t(x), q = uintptr_t(y);
        return p < q ? 0 : p == q ? 1 : 2;
    };
    std::vector<std::vector<uintptr_t>> cases = {
        {}, {1}, {2, 1}, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}, {3, 1, 3, 2, 1, 3}, {7, 7, 7}, {9, 2, 8, 2, 7, 1, 0, 5, 5},
    };
    for (auto &input : cases) {
        TWList *list = nullptr;
        for (uintptr_t v : input) list = TWListAppend(list, reinterpret_cast<void *>(v), v);
        list = TWListSortUsingFunction(list, less, nullptr);
        std::vector<uintptr_t> expected = input, got;
        std::sort(expected.begin(), expected.end());
        for (TWList *n = list; n; n = n->next) {
            got.push_back(uintptr_t(n->data));
            EXPECT_EQ(n->size, uintptr_t(n->data)); // size travels with its item
        }
        EXPECT_EQ(got, expected);
        expectConsistent(list);
        TWListDestroy(list);
    }
}
