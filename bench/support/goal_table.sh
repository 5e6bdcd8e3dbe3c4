# Sourced by scripts/bench: the table of every goal, made from the benches' output.
#
# A goal is a line of a bench's output ending in "met" or "NOT met"; the text from its last "goal"
# on is the goal, what comes before it the figure. A line with verdicts inside (several goals in
# one) is one row as it is. A bench with no such line gets a row saying whether it passed, failed
# or was skipped; a bench that exits non-zero gets a FAILED row whatever its lines say.

# goal_rows <bench> <file> <exit status>: the table rows of the bench's output saved in <file>,
# "| bench | figure | goal | verdict |", verdict met, MISSED, FAILED, skipped or - (no goal).
goal_rows() {
    local name=$1 file=$2 rc=$3
    awk -v name="$name" -v rc="$rc" '
        function trim(s) { gsub(/^[[:space:]]+|[[:space:]]+$/, "", s); return s }
        {
            line = trim($0)
            if (!match(line, /[[:space:]](NOT met|NOT MET|met)$/)) {
                # Verdicts inside a line (several goals in one): the whole line is the row.
                if (line ~ /(^|[[:space:]])(NOT met|NOT MET|met)([[:space:];,.)]|$)/) {
                    gsub(/\|/, "/", line)
                    printf "| %s | %s | | %s |\n", name, line, line ~ /NOT (met|MET)/ ? "MISSED" : "met"
                    goals++
                } else if (line ~ /skipped/) {
                    skipped = line
                }
                next
            }
            verdict = substr(line, RSTART + 1) ~ /^NOT/ ? "MISSED" : "met"
            rest = substr(line, 1, RSTART - 1)
            sub(/[[:space:]]*(->|:)?[[:space:]]*$/, "", rest)
            at = 0
            for (i = 1; i <= length(rest) - 3; i++)
                if (tolower(substr(rest, i, 4)) == "goal") at = i
            goal = at ? substr(rest, at + 4) : ""
            figure = at ? substr(rest, 1, at - 1) : rest
            sub(/^[[:space:]:]+/, "", goal)
            if (gsub(/\)/, ")", goal) > gsub(/\(/, "(", goal)) sub(/\)$/, "", goal)
            sub(/[[:space:](;:,]+$/, "", figure)
            gsub(/\|/, "/", figure)
            gsub(/\|/, "/", goal)
            printf "| %s | %s | %s | %s |\n", name, trim(figure), trim(goal), verdict
            goals++
        }
        END {
            if (rc != 0 && !goals) printf "| %s | (failed, exit %d: see its output) | | FAILED |\n", name, rc
            else if (rc != 0) printf "| %s | (exit %d) | | FAILED |\n", name, rc
            else if (!goals && skipped != "") printf "| %s | %s | | skipped |\n", name, skipped
            else if (!goals) printf "| %s | (figures only) | none | - |\n", name
        }' "$file"
}

# goals_met <table file>: true when no row of the table is MISSED or FAILED.
goals_met() { ! grep -qE '\| (MISSED|FAILED) \|$' "$1"; }
