/* The daemon's relative relocations are packed (DT_RELR, apps/CMakeLists.txt). glibc's loader
   applies such a table only to a program that asks for its GLIBC_ABI_DT_RELR version, which lld
   14 does not add by itself: this reference to the version's symbol adds it. The word is filled
   at load time like any other and read by nothing; the section is marked to be retained, as
   the link drops the sections nothing refers to. */
        .section .data.rel.ro.velmiros_packed_relocations,"awR"
        .p2align 3
        .quad GLIBC_ABI_DT_RELR

        .section .note.GNU-stack,"",@progbits
