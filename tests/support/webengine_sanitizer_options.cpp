// Linked into the test programs that run Qt WebEngine. That system library, not built with the
// sanitizer, frees some of its own objects with a sized delete of another type's size, which the
// address sanitizer reports as a new/delete type mismatch and aborts on. Only that check is off,
// and only in these programs; ASAN_OPTIONS still overrides it.
// The engine's own code keeps no frame pointers: a stack unwound the fast way ends in it at an
// unnamed frame, and the leak checker then can't see the engine library that its suppression
// names (what it keeps for the process's life). These programs unwind the full way instead.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0:fast_unwind_on_malloc=0";
}
