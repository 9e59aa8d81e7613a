// TWList: a doubly linked chain of {data, size} nodes. The first node stands
// for the whole list and NULL is the empty list; every call that may change
// the first node returns the new first node. The list never owns its items.
#pragma once

#include <cstdint>

typedef struct TWList {
    void *data;
    uint64_t size;
    struct TWList *next;
    struct TWList *previous;
} TWList;

typedef void (*TWListDestroyCallback)(void *data, uint64_t size);
typedef bool (*TWListPredicate)(void *data, uint64_t size, void *context);
// Answers 0 when a sorts before b, any other value (1 equal, 2 after) otherwise.
typedef int (*TWListCompareFunction)(void *a, void *b, void *context);

TWList *TWListAppend(TWList *list, void *data, uint64_t size);
TWList *TWListPrepend(TWList *list, void *data, uint64_t size);
uint32_t TWListCount(TWList *list);
TWList *TWListFirst(TWList *node);
TWList *TWListLast(TWList *node);
TWList *TWListGetNth(TWList *list, uint32_t index);
TWList *TWListCopy(TWList *list);
TWList *TWListFilter(TWList *list, TWListPredicate predicate, void *context);
TWList *TWListRemove(TWList *list, void *data);
TWList *TWListRemoveFull(TWList *list, void *data, TWListDestroyCallback destroy);
TWList *TWListRemoveAll(TWList *list, void *data);
TWList *TWListRemoveAllFull(TWList *list, void *data, TWListDestroyCallback destroy);
TWList *TWListRemoveLink(TWList *list, TWList *node);
void TWListDestroy(TWList *list);
void TWListDestroyFull(TWList *list, TWListDestroyCallback destroy);
void TWListFree(TWList *node);
void TWListFreeFull(TWList *node, TWListDestroyCallback destroy);
void TWListDestroyNotifyFree(void *data);
void TWListDestroyNotifyRelease(void *data);
TWList *TWListSortUsingFunction(TWList *list, TWListCompareFunction compare, void *context);
