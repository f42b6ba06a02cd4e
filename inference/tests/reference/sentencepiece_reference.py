"""Reference side for tokenizer.model files: the SentencePiece module.

  encode <model> <texts.json> <out.json>
  time <model> <texts.json> <rounds>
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
        rounds = int(sys.argv[4])
        sp.encode(texts[:50])
        start = time.perf_counter()
        for _ in range(rounds):
            for text in texts:
                sp.encode(text)
        single = (time.perf_counter() - start) / rounds
        start = time.perf_counter()
        for _ in range(rounds):
            sp.encode(texts, num_threads=0)
        batched = (time.perf_counter() - start) / rounds
        print(json.dumps({"single": single, "batched": batched}))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
