// The access rules: which rights a handle's access value gives, what a
// view access value asks of a handle and of the section, and which section
// attributes a region may be made with, each as Windows answers it. Pure
// functions; no system call.
#include "handles.h"

#include <cassert>

namespace layer {

// What a view access value gives, as on Windows: the view's page protection,
// decided in one place from the value, the section's protection and the
// handle's rights.
//
// The value's COPY, WRITE, READ and SECTION_MAP_EXECUTE bits give the kind of
// view, in this order: WRITE a shared read/write view (write wins over
// copy); else READ a read-only view; else COPY a copy-on-write view, unless
// SECTION_MAP_EXECUTE is asked too; else a view with no access. FILE_MAP_EXECUTE
// makes any view but one with no access executable as well. Every other bit
// is ignored.
//
// A read/write view needs a section that writes (PAGE_READWRITE,
// PAGE_EXECUTE_READWRITE), an executable one a section that executes (the
// PAGE_EXECUTE_ ones); else ERROR_ACCESS_DENIED, whatever the handle allows.
// A read/write view needs the handle's right to write, every other its right
// to read, and an executable one its right to execute too (SECTION_MAP_EXECUTE;
// FILE_MAP_EXECUTE as a handle's access gives no right).
ViewAccess view_access(DWORD section, DWORD access) {
    const SectionProtection* allows = section_protection(section);
    ViewAccess view;
    view.needs = may_read;
    if ((access & FILE_MAP_WRITE) != 0) {
        view.prot = PROT_READ | PROT_WRITE;
        view.needs = may_write;
        view.refused = allows == nullptr || !allows->writes;
    } else if ((access & FILE_MAP_READ) != 0) {
        view.prot = PROT_READ;
    } else if ((access & FILE_MAP_COPY) != 0 && (access & SECTION_MAP_EXECUTE) == 0) {
        // A copy-on-write view writes to pages of its own.
        view.prot = PROT_READ | PROT_WRITE;
        view.flags = MAP_PRIVATE;
    }
    if ((access & FILE_MAP_EXECUTE) != 0 && view.prot != PROT_NONE) {
        view.prot |= PROT_EXEC;
        view.needs |= may_execute;
        view.refused = view.refused || allows == nullptr || !allows->executes;
    }
    return view;
}

// The rights a handle opened with `access` gives its views. Generic rights
// are first mapped to a section's specific rights, as Windows maps them for
// sections; FILE_MAP_COPY then counts as the right to read, as on Windows.
DWORD rights_of(DWORD access) {
    struct Generic {
        DWORD generic;
        DWORD specific;
    };
    static constexpr Generic generic_rights[] = {
        {GENERIC_READ, STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ},
        {GENERIC_WRITE, STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE},
        {GENERIC_EXECUTE, STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE},
        {GENERIC_ALL, SECTION_ALL_ACCESS},  // the standard rights among them
    };
    for (const Generic& g : generic_rights) {
        if ((access & g.generic) != 0) access |= g.specific;
    }
    DWORD rights = access & every_right;
    if ((access & FILE_MAP_COPY) != 0) rights |= may_read;
    return rights;
}

// The rights of the handle that CreateFileMappingA returns, for a new region
// or an existing one: those of the protection asked for, as on Windows (an
// existing section is opened "with the protection that flProtect
// specifies"). Every protection reads; PAGE_READWRITE and
// PAGE_EXECUTE_READWRITE write; the PAGE_EXECUTE_ ones execute. The section's
// own protection limits the views as well (view_access).
DWORD rights_of_protection(DWORD protection) {
    const SectionProtection* asked = section_protection(protection);
    assert(asked != nullptr);  // checked by the caller
    return may_read | (asked->writes ? may_write : 0) | (asked->executes ? may_execute : 0);
}

// Section attributes a paging-file-backed section may carry, as Windows
// answers them: SEC_COMMIT (the default) or SEC_RESERVE, either with
// SEC_NOCACHE, SEC_WRITECOMBINE or both; SEC_IMAGE alone is
// ERROR_BAD_EXE_FORMAT (the paging file holds no image); anything else,
// SEC_COMMIT with SEC_RESERVE among it, is ERROR_INVALID_PARAMETER. A
// reserved section is committed at once: without VirtualAlloc there is no
// later commit, so its pages are reserved and zero like any other.
DWORD attributes_error(DWORD attributes) {
    constexpr DWORD commit_or_reserve = SEC_COMMIT | SEC_RESERVE;
    constexpr DWORD caching = SEC_NOCACHE | SEC_WRITECOMBINE;
    if ((attributes & ~SEC_NOCACHE) == SEC_IMAGE) return ERROR_BAD_EXE_FORMAT;
    if ((attributes & ~(commit_or_reserve | caching)) != 0) return ERROR_INVALID_PARAMETER;
    if ((attributes & commit_or_reserve) == commit_or_reserve) return ERROR_INVALID_PARAMETER;
    if ((attributes & caching) != 0 && (attributes & commit_or_reserve) == 0) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

}  // namespace layer
