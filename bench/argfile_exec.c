/* Runs a program with arguments read from a file, one a line: command lines too long for a shell. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Loads the whole file into one NUL-terminated buffer, cuts it into lines in place and replaces
   the process with the program. The command line's own arguments come first and the file's lines
   follow. The argument vector points into argv and that buffer, so both must stay untouched until
   execvp. */
static char *read_all(const char *path, size_t *len)
{
    FILE *f = fopen(path, "rb");
    char *text;
    long size;
    if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (size = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0)
        return NULL;
    text = malloc((size_t)size + 1);
    if (text == NULL || fread(text, 1, (size_t)size, f) != (size_t)size)
        return NULL;
    fclose(f);
    text[size] = '\0';
    *len = (size_t)size;
    return text;
}

int main(int argc, char **argv)
{
    size_t len = 0, lines = 0, i, n;
    char *text, **args;
    if (argc < 3) {
        fprintf(stderr, "usage: argfile_exec file program [argument...]\n");
        return 2;
    }
    text = read_all(argv[1], &len);
    if (text == NULL) {
        perror(argv[1]);
        return 2;
    }
    for (i = 0; i < len; i++)
        lines += text[i] == '\n';
    /* Holds argc - 2 arguments, at most lines + 1 lines (the last may lack its newline) and the
       NULL that calloc's zeroing leaves. */
    args = calloc((size_t)argc + lines + 1, sizeof *args);
    if (args == NULL)
        return 2;
    n = 0;
    for (i = 2; i < (size_t)argc; i++)
        args[n++] = argv[i];
    for (char *line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n"))
        args[n++] = line;
    execvp(args[0], args);
    perror(args[0]);
    return 127;
}
