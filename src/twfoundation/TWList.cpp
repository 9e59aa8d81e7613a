#include "twfoundation/TWList.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "twfoundation/TWObject.h"

namespace {

TWList *newNode(void *data, uint64_t size)
{
    auto *node = static_cast<TWList *>(std::calloc(1, sizeof(TWList)));
    if (!node) return nullptr;
    node->data = data;
    node->size = size;
    return node;
}

// Unlinks the node from its neighbours and answers the new first node.
TWList *unlink(TWList *list, TWList *node)
{
    if (node->previous) node->previous->next = node->next;
    if (node->next) node->next->previous = node->previous;
    if (node == list) list = node->next;
    node->next = node->previous = nullptr;
    return list;
}

void swapItems(TWList *a, TWList *b)
{
    if (a == b) return;
    std::swap(a->data, b->data);
    std::swap(a->size, b->size);
}

// Quicksort over the chain [low, high] moving items, never links.
void quicksort(TWList *low, TWList *high, TWListCompareFunction compare, void *context)
{
    while (low && high && low != high && high->next != low) {
        TWList *slot = low; // next slot of the part that sorts before the pivot
        TWList *beforeSlot = nullptr;
        for (TWList *item = low; item != high; item = item->next) {
            if (compare(item->data, high->data, context) == 0) {
                swapItems(slot, item);
                beforeSlot = slot;
                slot = slot->next;
            }
        }
        swapItems(slot, high); // the pivot now sits at slot
        if (beforeSlot) quicksort(low, beforeSlot, compare, context);
        if (slot == high) return;
        low = slot->next;
    }
}

} // namespace

TWList *TWListAppend(TWList *list, void *data, uint64_t size)
{
    TWList *node = newNode(data, size);
    if (!node) return list;
    if (!list) return node;
    TWList *last = TWListLast(list);
    last->next = node;
    node->previous = last;
    return list;
}

TWList *TWListPrepend(TWList *list, void *data, uint64_t size)
{
    TWList *node = newNode(data, size);
    if (!node) return list;
    if (list) {
        node->previous = list->previous;
        if (list->previous) list->previous->next = node;
        list->previous = node;
        node->next = list;
    }
    return node;
}

uint32_t TWListCount(TWList *list)
{
    uint32_t count = 0;
    for (; list; list = list->next) count++;
    return count;
}

TWList *TWListFirst(TWList *node)
{
    if (!node) return nullptr;
    while (node->previous) node = node->previous;
    return node;
}

TWList *TWListLast(TWList *node)
{
    if (!node) return nullptr;
    while (node->next) node = node->next;
    return node;
}

TWList *TWListGetNth(TWList *list, uint32_t index)
{
    while (list && index--) list = list->next;
    return list;
}

TWList *TWListCopy(TWList *list)
{
    return TWListFilter(list, nullptr, nullptr);
}

TWList *TWListFilter(TWList *list, TWListPredicate predicate, void *context)
{
    TWList *first = nullptr, *last = nullptr;
    for (; list; list = list->next) {
        if (predicate && !predicate(list->data, list->size, context)) continue;
        TWList *node = newNode(list->data, list->size);
        if (!node) break;
        if (last) {
            last->next = node;
            node->previous = last;
        } else {
            first = node;
        }
        last = node;
    }
    return first;
}

TWList *TWListRemove(TWList *list, void *data)
{
    return TWListRemoveFull(list, data, nullptr);
}

TWList *TWListRemoveFull(TWList *list, void *data, TWListDestroyCallback destroy)
{
    for (TWList *node = list; node; node = node->next) {
        if (node->data != data) continue;
        list = unlink(list, node);
        if (destroy) destroy(node->data, node->size);
        std::free(node);
        break;
    }
    return list;
}

TWList *TWListRemoveAll(TWList *list, void *data)
{
    return TWListRemoveAllFull(list, data, nullptr);
}

TWList *TWListRemoveAllFull(TWList *list, void *data, TWListDestroyCallback destroy)
{
    bool destroyed = false;
    TWList *node = list;
    while (node) {
        TWList *next = node->next;
        if (node->data == data) {
            list = unlink(list, node);
            // Every removed node holds the same item: it is ended once.
            if (destroy && !destroyed) destroy(node->data, node->size);
            destroyed = true;
            std::free(node);
        }
        node = next;
    }
    return list;
}

TWList *TWListRemoveLink(TWList *list, TWList *node)
{
    if (!node) return list;
    return unlink(list, node);
}

void TWListDestroy(TWList *list)
{
    TWListDestroyFull(list, nullptr);
}

void TWListDestroyFull(TWList *list, TWListDestroyCallback destroy)
{
    while (list) {
        TWList *next = list->next;
        if (destroy) destroy(list->data, list->size);
        std::free(list);
        list = next;
    }
}

void TWListFree(TWList *node)
{
    std::free(node);
}

void TWListFreeFull(TWList *node, TWListDestroyCallback destroy)
{
    if (!node) return;
    node->next = node->previous = nullptr;
    if (destroy) destroy(node->data, node->size);
    std::free(node);
}

void TWListDestroyNotifyFree(void *data)
{
    if (data) std::free(data);
}

void TWListDestroyNotifyRelease(void *data)
{
    if (data) TWObjectRelease(static_cast<TWObject *>(data));
}

TWList *TWListSortUsingFunction(TWList *list, TWListCompareFunction compare, void *context)
{
    if (!list || !compare) return list;
    quicksort(list, TWListLast(list), compare, context);
    return list;
}
