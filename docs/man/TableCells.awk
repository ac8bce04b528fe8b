# Rewrites the tables of a go-md2man page so that tbl wraps their long cells to the page: every cell
# longer than a short line becomes a text block (T{ ... T}). go-md2man makes blocks only of cells
# without formatting, and ends a block on a line of its own where the next cell must follow it.
function flush() {
    if (row == "")
        return
    n = split(row, cells, "\t")
    out = ""
    for (i = 1; i <= n; i++) {
        cell = cells[i]
        if (length(cell) > 30)
            cell = "T{\n" cell "\nT}"
        out = out (i > 1 ? "\t" : "") cell
    }
    print out
    row = ""
}
/^\.TS/ { table = 1; spec = 1; print; next }
/^\.TE/ { flush(); table = 0; print; next }
!table { print; next }
spec { print; if ($0 ~ /\.$/) spec = 0; next }
block && $0 == "T}" { block = 0; closed = 1; next }
block { row = row $0; next }
{
    line = $0
    if (!(closed && substr(line, 1, 1) == "\t"))
        flush()
    closed = 0
    if (line ~ /T\{$/) {
        line = substr(line, 1, length(line) - 2)
        block = 1
    }
    row = row line
}
