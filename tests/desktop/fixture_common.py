"""What the fixture chat windows share: their settings from the environment,
the lines they print for the test, and the reply they give to a prompt."""

import os

# The pause between the steps of a streamed reply.
REPLY_STEP_MS = int(os.environ.get("FIXTURE_REPLY_STEP_MS", "150"))
# Messages already in the transcript at start, for measuring long conversations.
EARLIER_MESSAGES = int(os.environ.get("FIXTURE_EARLIER_MESSAGES", "0"))


def say(*parts):
    print(*parts, flush=True)


def reply_for(prompt):
    return ("I read your message about " + prompt.strip().split()[0] +
            ". Here is the answer: the build needs the missing header, "
            "and the test passes once it is added.")
