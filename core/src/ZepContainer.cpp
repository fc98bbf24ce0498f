// Builds the core library's private container copy from the container
// library's own sources, under the names ZepContainer.h gives them.
#include "ZepContainer.h"

#include "../../container/src/HashTable.cpp"
#include "../../container/src/List.cpp"
