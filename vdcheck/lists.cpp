// Growable arrays, lists of texts, and the text of a finding that names a list.
#include "vdcheck/vdcheck.h"

#include "router/router.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Room counts items, not bytes, and doubles: with a first_room of 256 it goes 0, 256, 512. The old
// block is freed, so the caller must store the result and drop other pointers into the array.
// Items are moved bytewise.
void *grow_array(void *items, std::size_t count, std::size_t size, std::size_t *room, std::size_t first_room)
{
    std::size_t grown_room = *room != 0 ? *room * 2 : first_room;
    void *grown = zalloc(grown_room * size);
    if (count != 0)
        std::memcpy(grown, items, count * size);
    std::free(items);
    *room = grown_room;
    return grown;
}

// The list takes the text over and free_texts frees it, so it must come from the heap.
void add_text(text_list *list, char *text)
{
    if (list->count == list->room)
        list->items = static_cast<char **>(grow_array(list->items, list->count, sizeof(char *), &list->room, 256));
    list->items[list->count++] = text;
}

void free_texts(text_list *list)
{
    for (std::size_t i = 0; i < list->count; i++)
        std::free(list->items[i]);
    std::free(list->items);
    *list = text_list{nullptr, 0, 0};
}

// The arguments point to array elements, themselves pointers, hence the double indirection; a
// bsearch with this function must pass the address of its key pointer.
int compare_text(const void *a, const void *b)
{
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void text_add(text_buffer *text, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The measuring pass uses up ap, so the writing pass needs its own copy.
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // The extra byte is for the closing NUL: with len 250 and 10 new characters, need is 261 and a
    // room of 256 doubles to 512.
    std::size_t need = text->len + static_cast<std::size_t>(n > 0 ? n : 0) + 1;
    if (need > text->room) {
        std::size_t room = text->room != 0 ? text->room : 256;
        while (room < need)
            room *= 2;
        char *grown = static_cast<char *>(zalloc(room));
        if (text->len != 0)
            std::memcpy(grown, text->bytes, text->len);
        // The old bytes go before the second pass formats, so no argument may point into this
        // buffer.
        std::free(text->bytes);
        text->bytes = grown;
        text->room = room;
    }
    if (n > 0)
        std::vsnprintf(text->bytes + text->len, text->room - text->len, format, again);
    va_end(again);
    text->len += static_cast<std::size_t>(n > 0 ? n : 0);
}

const char *text_of(const text_buffer *text)
{
    // The pointer holds until the next text_add that grows the buffer, or text_free.
    return text->bytes != nullptr ? text->bytes : "";
}

void text_free(text_buffer *text)
{
    std::free(text->bytes);
    *text = text_buffer{nullptr, 0, 0};
}

void add_list(text_buffer *text, std::size_t count, void (*add_item)(text_buffer *, std::size_t, const void *),
              const void *items, const char *more)
{
    std::size_t shown = count > list_shown_max ? list_shown_max : count;
    for (std::size_t i = 0; i < shown; i++) {
        // When the list is cut short, i + 1 never equals count, so " and " is left for the closing
        // part: "a, b and c" in full, but "a, b and 3 more domains" if two of five were shown.
        if (i != 0)
            text_add(text, i + 1 == count ? " and " : ", ");
        add_item(text, i, items);
    }
    if (shown < count)
        text_add(text, " and %zu more %s", count - shown, more);
}
