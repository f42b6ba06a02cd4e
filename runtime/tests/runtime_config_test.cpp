/*
 * Checks how a RuntimeConfig is put together from built-in defaults, environment variables and a
 * VantuConfig, and which log lines appear on the way. The start-up path is rebuilt in
 * resolve_without_file: defaults() reads the environment, config_from_env() reads it again as an
 * engine list, and runtime_config_from_vantu_config() lays that list over the defaults.
 * Environment variables and logs_ carry over from one table row to the next, so the tests that
 * loop over them reset both first. The tests at the end need neither and call the model-list,
 * splitting and name-parsing helpers directly.
 */
#include "vantu/runtime/runtime_config.hpp"

#include <gtest/gtest.h>

#include "config_fixture.hpp"

namespace vantu {
namespace {

using testing::ConfigEnvTest;
using M = EmbeddingModel;

// These three texts have to match the wording of the logged messages; if a message is reworded,
// the logs_with counts below no longer come out as expected.
constexpr std::string_view kAdditionalWarning =
    "VANTU_ADDITIONAL_EMBEDDING_MODELS contains unknown model name; ignored. Valid forms: short alias like "
    "'paraphrase' or a fully-qualified key from quarvel_embed::EmbeddingModel::from_str.";
constexpr std::string_view kEngineWarning = "engine config: unknown model name; engine will be skipped";
constexpr std::string_view kEnvInfo =
    "using env-var embedding config; consider migrating to .vantu/config.toml in your project root";

// Compared as a vector, so the order counts as well as the names.
const std::vector<std::string> kDefaultPacks{"kg", "gtd", "memory", "brain", "comm", "schedule", "knowledge"};

class RuntimeConfigTest : public ConfigEnvTest {
protected:
    // The server's start-up without a configuration file: defaults, then the
    // environment's engine list when it names any engine.
    RuntimeConfig resolve_without_file() {
        // Both this call and the next read the same variables, which is why one unknown additional
        // name can give two warnings, one from each path.
        RuntimeConfig base = RuntimeConfig::defaults();
        VantuConfig env = config_from_env();
        // Without engines the defaults stand, including the built-in additional model. A non-empty
        // list replaces the primary and the additional models together.
        if (env.engines.empty()) return base;
        return runtime_config_from_vantu_config(std::move(env), std::move(base));
    }
};

TEST_F(RuntimeConfigTest, BuiltInDefaultsWithNoVariables) {
    RuntimeConfig config = RuntimeConfig::defaults();
    EXPECT_EQ(config.default_namespace, "local");
    EXPECT_EQ(config.embedding_model, M::AllMiniLmL6V2);
    EXPECT_EQ(config.additional_embedding_models, std::vector<EmbeddingModel>{M::ParaphraseMultilingualMiniLmL12V2});
    EXPECT_EQ(config.packs, kDefaultPacks);
    EXPECT_EQ(config.backend, "main");
    EXPECT_EQ(config.db_path, home_ / ".vantu/vantu-graph.db");
    // An ASSERT, because the next line dereferences the gate.
    ASSERT_NE(config.gate, nullptr);
    EXPECT_EQ(config.gate->name(), "AllowAllGate");
    // defaults() only works out the database path; it must not create the directory.
    EXPECT_FALSE(std::filesystem::exists(home_ / ".vantu"));

    // With no variables set the engine list is empty, so this takes the early return and has to
    // agree with plain defaults().
    RuntimeConfig resolved = resolve_without_file();
    EXPECT_EQ(resolved.embedding_model, M::AllMiniLmL6V2);
    EXPECT_EQ(resolved.additional_embedding_models, config.additional_embedding_models);
    EXPECT_TRUE(logs_.empty());

    // Without a home directory there is no default place for the database, so the path is absent
    // instead of relative.
    unset_env("HOME");
    EXPECT_EQ(RuntimeConfig::defaults().db_path, std::nullopt);
    // The byte 0xFF cannot occur in UTF-8, so this HOME is treated like a missing one. The hex
    // escape ends before the 'u', which is not a hex digit.
    set_env("HOME", "/tmp/not-\xFFunicode");
    EXPECT_EQ(RuntimeConfig::defaults().db_path, std::nullopt);
}

TEST_F(RuntimeConfigTest, DefaultsReadTheEnvironment) {
    // In the first three fields nullopt means the variable is unset, which differs from an empty
    // value: an unset additional list gives the built-in paraphrase model, while "" gives no
    // additional models.
    struct Case {
        std::optional<std::string> primary, additional, packs;
        std::optional<EmbeddingModel> want_primary;
        std::vector<EmbeddingModel> want_additional;
        std::vector<std::string> want_packs;
        // Names that must be reported, one warning for each; the row allows no other log line.
        std::vector<std::string> warned_models;
    };
    // In the longest row the additional list splits into five names at commas, blanks, the tab and
    // the newline. "bogus" is dropped with a warning and the other four stay in order, with
    // e5-small listed twice, since duplicates are kept here. A pack list of separators only, " ,
    // ,\t", counts as not given and yields the default packs, whereas "kg, memory,kg" is taken as
    // it stands.
    const Case cases[] = {
        {"bge-small",
         std::nullopt,
         std::nullopt,
         M::BgeSmallEnV15,
         {M::ParaphraseMultilingualMiniLmL12V2},
         kDefaultPacks,
         {}},
        // An unknown primary falls back silently; "paraphrase" is not a primary name.
        {"no-such",
         std::nullopt,
         std::nullopt,
         M::AllMiniLmL6V2,
         {M::ParaphraseMultilingualMiniLmL12V2},
         kDefaultPacks,
         {}},
        {"paraphrase",
         std::nullopt,
         std::nullopt,
         M::AllMiniLmL6V2,
         {M::ParaphraseMultilingualMiniLmL12V2},
         kDefaultPacks,
         {}},
        {std::nullopt, "", std::nullopt, M::AllMiniLmL6V2, {}, kDefaultPacks, {}},
        {std::nullopt,
         "e5-small, Paraphrase\tbogus\nbge-small,e5-small",
         std::nullopt,
         M::AllMiniLmL6V2,
         {M::MultilingualE5Small, M::ParaphraseMultilingualMiniLmL12V2, M::BgeSmallEnV15, M::MultilingualE5Small},
         kDefaultPacks,
         {"bogus"}},
        {std::nullopt, "bogus", std::nullopt, M::AllMiniLmL6V2, {}, kDefaultPacks, {"bogus"}},
        {std::nullopt,
         std::nullopt,
         " , ,\t",
         M::AllMiniLmL6V2,
         {M::ParaphraseMultilingualMiniLmL12V2},
         kDefaultPacks,
         {}},
        {std::nullopt,
         std::nullopt,
         "kg, memory,kg",
         M::AllMiniLmL6V2,
         {M::ParaphraseMultilingualMiniLmL12V2},
         {"kg", "memory", "kg"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primary.value_or("-") + " | " + c.additional.value_or("-") + " | " + c.packs.value_or("-"));
        logs_.clear();
        // Holds pointers to the row's optionals, so that the loop below can tell an unset variable
        // from an empty one without copying strings.
        const std::pair<const char*, const std::optional<std::string>*> vars[] = {
            {"VANTU_EMBEDDING_MODEL", &c.primary},
            {"VANTU_ADDITIONAL_EMBEDDING_MODELS", &c.additional},
            {"VANTU_PACKS", &c.packs}};
        // Unsetting matters as much as setting: a value left from the row before would otherwise
        // leak into this one.
        for (auto [name, value] : vars) {
            if (*value)
                set_env(name, **value);
            else
                unset_env(name);
        }
        RuntimeConfig config = RuntimeConfig::defaults();
        EXPECT_EQ(config.embedding_model, c.want_primary);
        EXPECT_EQ(config.additional_embedding_models, c.want_additional);
        EXPECT_EQ(config.packs, c.want_packs);
        // The exact total also proves what stays silent, such as the fallback from the unknown
        // primary "no-such".
        EXPECT_EQ(logs_.size(), c.warned_models.size());
        for (const std::string& model : c.warned_models)
            EXPECT_EQ(logs_with({"WARN", "vantu_runtime::runtime", kAdditionalWarning, "model=" + model}).size(), 1u);
    }
}

// config_from_env() only lists names and does not look them up: "whatever" and "x" become engines
// although neither is a known model. Unknown names are dealt with later, when the list is applied.
TEST_F(RuntimeConfigTest, EnvironmentEngineList) {
    struct Case {
        std::optional<std::string> primary, additional;
        std::vector<EngineConfig> engines;
    };
    // The last field marks the default engine. For primary "x" and further names "a,b" the primary
    // becomes "default" with the mark, and a and b follow as engine-1 and engine-2 without it.
    // When there is no primary, engine-1 takes the mark. A primary of blanks counts as absent, but
    // " bge-small " keeps its blanks in the entry.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {}},
        {"  ", "", {}},
        {" bge-small ", std::nullopt, {{"default", " bge-small ", true}}},
        {std::nullopt, "e5-small, whatever", {{"engine-1", "e5-small", true}, {"engine-2", "whatever", false}}},
        {"x", "a,b", {{"default", "x", true}, {"engine-1", "a", false}, {"engine-2", "b", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primary.value_or("-") + " | " + c.additional.value_or("-"));
        logs_.clear();
        if (c.primary)
            set_env("VANTU_EMBEDDING_MODEL", *c.primary);
        else
            unset_env("VANTU_EMBEDDING_MODEL");
        if (c.additional)
            set_env("VANTU_ADDITIONAL_EMBEDDING_MODELS", *c.additional);
        else
            unset_env("VANTU_ADDITIONAL_EMBEDDING_MODELS");
        VantuConfig config = config_from_env();
        EXPECT_EQ(config.engines, c.engines);
        // The variables never supply an actor, so it stays at its default value.
        EXPECT_EQ(config.actor, ActorConfig{});
        // The migration hint is logged once per call, and only if the variables named an engine.
        EXPECT_EQ(logs_with({"INFO", "vantu_runtime::engine_config", kEnvInfo}).size(), c.engines.empty() ? 0u : 1u);
    }
}

TEST_F(RuntimeConfigTest, StartUpWithoutFileUsesTheEnvironmentEngines) {
    // Primary alone: the built-in additional model is dropped.
    set_env("VANTU_EMBEDDING_MODEL", "BAAI/bge-base-en-v1.5");
    // The list holds just the default engine, and since it replaces both model fields, nothing is
    // left for the additional models.
    RuntimeConfig named = resolve_without_file();
    EXPECT_EQ(named.embedding_model, M::BgeBaseEnV15);
    EXPECT_TRUE(named.additional_embedding_models.empty());

    // An unknown primary: the defaults fall back, but the engine is skipped.
    set_env("VANTU_EMBEDDING_MODEL", "no-such");
    // Drops the lines of the first resolution, so that the count below covers one start-up only.
    logs_.clear();
    RuntimeConfig unknown = resolve_without_file();
    EXPECT_EQ(unknown.embedding_model, std::nullopt);
    EXPECT_TRUE(unknown.additional_embedding_models.empty());
    EXPECT_EQ(logs_with({"WARN", "vantu_runtime::runtime", kEngineWarning, "engine=default", "model=no-such"}).size(),
              1u);
    // Same environment, different answer: defaults() alone falls back to the built-in model, while
    // the applied engine list leaves the primary empty.
    EXPECT_EQ(RuntimeConfig::defaults().embedding_model, M::AllMiniLmL6V2);

    // Further names only: the first is primary.
    unset_env("VANTU_EMBEDDING_MODEL");
    set_env("VANTU_ADDITIONAL_EMBEDDING_MODELS", "e5-small,e5-base");
    // The list becomes engine-1 with e5-small as default and engine-2 with e5-base, so e5-small
    // moves up to primary and e5-base alone stays additional.
    RuntimeConfig further = resolve_without_file();
    EXPECT_EQ(further.embedding_model, M::MultilingualE5Small);
    EXPECT_EQ(further.additional_embedding_models, std::vector<EmbeddingModel>{M::MultilingualE5Base});

    // An unknown further name is reported by the defaults and by the engine list.
    set_env("VANTU_ADDITIONAL_EMBEDDING_MODELS", "bge-small,bogus");
    logs_.clear();
    RuntimeConfig bogus = resolve_without_file();
    EXPECT_EQ(bogus.embedding_model, M::BgeSmallEnV15);
    EXPECT_TRUE(bogus.additional_embedding_models.empty());
    // One warning comes from defaults() reading the list, the other from applying the engines.
    // "bogus" is the second name, hence engine-2.
    EXPECT_EQ(logs_with({kAdditionalWarning, "model=bogus"}).size(), 1u);
    EXPECT_EQ(logs_with({kEngineWarning, "engine=engine-2", "model=bogus"}).size(), 1u);
}

TEST_F(RuntimeConfigTest, ApplyingAFile) {
    RuntimeConfig base = RuntimeConfig::defaults();
    // Path and packs are set to values that differ from the defaults, so that a result rebuilt
    // from defaults instead of copied from the base would show.
    base.db_path = "/data/x.db";
    base.packs = {"kg"};

    // Actor only: the namespace comes from the file, the models stay.
    VantuConfig actor_only{.engines = {}, .actor = {.id = "team:alpha", .display_name = "A"}};
    // The base is passed without a move because the checks below compare against it and later
    // calls use it again.
    RuntimeConfig with_actor = runtime_config_from_vantu_config(actor_only, base);
    EXPECT_EQ(with_actor.default_namespace, "team:alpha");
    EXPECT_EQ(with_actor.embedding_model, base.embedding_model);
    EXPECT_EQ(with_actor.additional_embedding_models, base.additional_embedding_models);
    EXPECT_EQ(with_actor.db_path, base.db_path);
    EXPECT_EQ(with_actor.packs, base.packs);
    // Compares pointers: the gate object itself is carried over, not an equal one.
    EXPECT_EQ(with_actor.gate, base.gate);
    EXPECT_EQ(logs_with({"DEBUG", "vantu_runtime::runtime", "actor.id from config sets default_namespace",
                         "actor_id=team:alpha"})
                  .size(),
              1u);

    // An empty id leaves the namespace alone.
    EXPECT_EQ(runtime_config_from_vantu_config(VantuConfig{.engines = {}, .actor = {.id = ""}}, base).default_namespace,
              "local");

    // The default engine names no model: no primary, the rest become additional.
    logs_.clear();
    // "main" is the default engine but its model is unknown, so the primary ends up empty and
    // neither "a" nor a later engine is promoted in its place. The others resolve to Qwen3,
    // paraphrase (blanks trimmed, case ignored) and Qwen3 again, in list order with the duplicate
    // kept.
    VantuConfig engines{
        .engines = {
            {"a", "qwen3", false}, {"main", "nonsense", true}, {"b", " PARAPHRASE ", false}, {"c", "qwen3", false}}};
    RuntimeConfig applied = runtime_config_from_vantu_config(engines, base);
    EXPECT_EQ(applied.embedding_model, std::nullopt);
    EXPECT_EQ(applied.additional_embedding_models,
              (std::vector<EmbeddingModel>{M::Qwen3Embedding0_6B, M::ParaphraseMultilingualMiniLmL12V2,
                                           M::Qwen3Embedding0_6B}));
    // The total of one shows that the recognised engines log nothing and that a missing actor id
    // gives no debug line.
    EXPECT_EQ(logs_.size(), 1u);
    EXPECT_EQ(logs_with({"WARN", kEngineWarning, "engine=main", "model=nonsense"}).size(), 1u);
    EXPECT_EQ(applied.default_namespace, "local");
}

TEST_F(RuntimeConfigTest, UnvalidatedActorIdStopsTheProcess) {
    // The blank makes the id invalid as a namespace. Building the value by hand skips the
    // validation that a loaded file would go through.
    VantuConfig bad{.engines = {}, .actor = {.id = "bad id"}};
    // EXPECT_DEATH runs the statement in a child process and matches the pattern against its error
    // output; ".*" covers the text of the parse error.
    EXPECT_DEATH(runtime_config_from_vantu_config(bad, RuntimeConfig::defaults()),
                 "actor.id bad id passed validation but Namespace::parse failed: .*; this is a bug");
}

// embedding_models() joins the primary and the additional models, sorts them and drops repeats;
// here the primary is also listed as additional and must come out once.
TEST(RuntimeConfigModels, SortedByCanonicalNameWithoutDuplicates) {
    RuntimeConfig config;
    config.embedding_model = M::AllMiniLmL6V2;
    config.additional_embedding_models = {M::BgeSmallEnV15, M::AllMiniLmL6V2};
    EXPECT_EQ(config.embedding_models(), (std::vector<EmbeddingModel>{M::AllMiniLmL6V2, M::BgeSmallEnV15}));

    config.embedding_model.reset();
    // Feeding the catalogue in reverse and adding one model twice means the result can only match
    // if sorting and removal of duplicates both take place.
    config.additional_embedding_models.assign(all_embedding_models().rbegin(), all_embedding_models().rend());
    config.additional_embedding_models.push_back(M::BgeBaseEnV15);
    std::vector<std::string_view> names;
    for (EmbeddingModel m : config.embedding_models()) names.push_back(model_name(m));
    // The order is that of the name strings. Adding a model to the catalogue means adding its name
    // here in the right position.
    EXPECT_EQ(names, (std::vector<std::string_view>{
                         "all-minilm-l6-v2", "bge-base-en-v1.5", "bge-large-en-v1.5", "bge-small-en-v1.5",
                         "multilingual-e5-base", "multilingual-e5-small", "paraphrase-multilingual-minilm-l12-v2",
                         "qwen3-embedding-0.6b", "qwen3-embedding-4b", "text-embedding-3-small"}));

    // With neither a primary nor additional models the list is empty, with no built-in model put
    // in.
    EXPECT_TRUE(RuntimeConfig{}.embedding_models().empty());
}

TEST(SplitEnvList, CutsAtCommasAndUnicodeWhiteSpace) {
    struct Case {
        std::string input;
        std::vector<std::string> expected;
    };
    // Runs of separators give no empty items, and duplicates are kept. U+00A0, U+3000 and U+2028
    // also separate, while the accented letters stay whole, so the cut has to respect whole UTF-8
    // characters and not single bytes.
    const Case cases[] = {
        {"", {}},
        {" , ,\t,\n ", {}},
        {"a, b,  c", {"a", "b", "c"}},
        {"a\tb\nc", {"a", "b", "c"}},
        {"a,a", {"a", "a"}},
        {"x\u00a0y\u3000z\u2028w", {"x", "y", "z", "w"}},
        {"caf\u00e9,na\u00efve", {"caf\u00e9", "na\u00efve"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(split_env_list(c.input), c.expected);
    }
}

TEST(ParseEngineModel, AcceptsCatalogueNamesAndParaphrase) {
    struct Case {
        std::string input;
        std::optional<EmbeddingModel> expected;
    };
    // Case, outer white space (the no-break space too) and underscore versus hyphen make no
    // difference, so "  BGE_SMALL_EN_V1.5 " finds bge-small-en-v1.5. Short aliases and full
    // repository names work as well. The match is on the whole name: "e5" and "paraphrase-x" find
    // nothing. "paraphrase" is accepted here, although defaults() does not take it as a primary.
    const Case cases[] = {
        {"  BGE_SMALL_EN_V1.5 ", M::BgeSmallEnV15},
        {"paraphrase", M::ParaphraseMultilingualMiniLmL12V2},
        {"\tParaPHRASE\u00a0", M::ParaphraseMultilingualMiniLmL12V2},
        {"sentence-transformers/all-MiniLM-L6-v2", M::AllMiniLmL6V2},
        {"Qwen/Qwen3-Embedding-0.6B", M::Qwen3Embedding0_6B},
        {"openai", M::TextEmbedding3Small},
        {"e5-base", M::MultilingualE5Base},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"paraphrase-x", std::nullopt},
        {"e5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_engine_model(c.input), c.expected);
    }
}

}  // namespace
}  // namespace vantu
