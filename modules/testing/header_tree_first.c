/* The tree header first, then the interface header. */
#include "Quill.h"
#include "LumoModule.h"

int header_tree_first_children(QUILLHANDLE event);
int header_tree_first_children(QUILLHANDLE event)
{
    LumoModuleSendFunc send = 0;
    (void)send;
    return Quill_getQuillCount(event);
}
