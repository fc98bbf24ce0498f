/* The interface header first, then the tree header: both declare
 * QUILLHANDLE alike. */
#include "LumoModule.h"
#include "Quill.h"

int header_with_tree_children(QUILLHANDLE event);
int header_with_tree_children(QUILLHANDLE event)
{
    LumoModuleCustomiseFunc customise = 0;
    (void)customise;
    return Quill_getQuillCount(event);
}
