# Fails unless tests/fault_injection.c wraps every file-system call that the program imports,
# and no call that it does not import, so that "every call made to fail in turn" is true:
#   cmake -DNM=nm -DPROGRAM=path/to/scramble -DSHIM=path/to/fault_injection.so -P THIS_FILE
# The shim's list is what it defines; the program's, what it imports but for the calls below.
cmake_minimum_required(VERSION 3.25)

# Imported calls that touch no file: memory, signals, the process and its identity, the clock,
# randomness, strings, and the messages that stdio writes on standard output and error, which
# the shim leaves alone as they carry what the tests check. A call missing from the shim is
# either a file-system call to wrap there, or one of these.
set(other_calls
    abort
    arc4random
    clock_gettime
    free
    fputc
    fputs
    fwrite
    getegid
    getentropy
    geteuid
    getgroups
    getpid
    gettext
    madvise
    malloc
    memchr
    memcmp
    memcpy
    memmove
    memset
    mmap
    munmap
    printf
    pthread_mutex_lock
    pthread_mutex_unlock
    pthread_once
    raise
    realloc
    sigaction
    sigfillset
    signal
    sigprocmask
    sprintf
    stderr
    strcmp
    strlen
    strncmp
    # The C library's own.
    __errno_location
    __gmon_start__
    __libc_single_threaded
    __libc_start_main
    # printf as a build with _FORTIFY_SOURCE calls it.
    __printf_chk
    __pthread_key_create
    __tls_get_addr
    _dl_find_object)
# The C++ runtime's own: its mangled names, exceptions, unwinding and transactional memory.
set(other_prefixes _Z __cxa_ __gxx_ _Unwind_ _ITM_)

function(dynamic_symbols file kind out)
  execute_process(COMMAND ${NM} -D ${kind} ${file} OUTPUT_VARIABLE listing
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} cannot read ${file}")
  endif()
  string(REGEX MATCHALL "[^ \n]+\n" symbols "${listing}")
  list(TRANSFORM symbols REPLACE "@.*|\n" "")
  set(${out} ${symbols} PARENT_SCOPE)
endfunction()

dynamic_symbols(${PROGRAM} --undefined-only imported)
dynamic_symbols(${SHIM} --defined-only wrapped)
list(REMOVE_ITEM wrapped _init _fini)

set(unwrapped)
foreach(call IN LISTS imported)
  set(other FALSE)
  foreach(prefix IN LISTS other_prefixes)
    string(FIND "${call}" "${prefix}" at)
    if(at EQUAL 0)
      set(other TRUE)
    endif()
  endforeach()
  if(NOT other AND NOT call IN_LIST other_calls AND NOT call IN_LIST wrapped)
    list(APPEND unwrapped ${call})
  endif()
endforeach()
set(never_called ${wrapped})
list(REMOVE_ITEM never_called ${imported})

if(unwrapped)
  list(JOIN unwrapped " " unwrapped)
  message(SEND_ERROR "The program calls ${unwrapped}, which tests/fault_injection.c does not "
                     "wrap, so that no test can make them fail: wrap each there, or, if it "
                     "touches no file, add it to other_calls in tests/shim_covers_imports.cmake.")
endif()
if(never_called)
  list(JOIN never_called " " never_called)
  message(SEND_ERROR "tests/fault_injection.c wraps ${never_called}, which the program never "
                     "calls: remove them there, as a test that fails them tests nothing.")
endif()
