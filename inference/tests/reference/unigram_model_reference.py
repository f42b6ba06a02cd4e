"""Reference side for Unigram tokenizer.model files: the Python module of the
library that defines the format, as Debian packages it.

  encode <model> <texts.json> <out.json>
  time <model> <texts.json> <rounds> <threads> <batch size>
"""
import json
import sys
import time

import sentencepiece


def main():
    cmd, model_file, texts_file = sys.argv[1:4]
    with open(texts_file, encoding="utf-8") as f:
        texts = json.load(f)
    sp = sentencepiece.SentencePieceProcessor(model_file=model_file)
    if cmd == "encode":
        with open(sys.argv[4], "w", encoding="utf-8") as f:
            json.dump(sp.encode(texts), f)
    elif cmd == "time":
        rounds, threads, size = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
        batches = [texts[i:i + size] for i in range(0, len(texts), size)]
        for batch in batches:
            sp.encode(batch, num_threads=threads)
        start = time.perf_counter()
        for _ in range(rounds):
            for batch in batches:
                sp.encode(batch, num_threads=threads)
        print(json.dumps({"seconds": (time.perf_counter() - start) / rounds}))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
