// Linked into the test programs that run Qt WebEngine. That system library, not built with the
// sanitizer, frees some of its own objects with a sized delete of another type's size, which the
// address sanitizer reports as a new/delete type mismatch and aborts on. Only that check is off,
// and only in these programs; ASAN_OPTIONS still overrides it.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
