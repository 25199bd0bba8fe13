"""ForecastTool driven by LangChain itself: the tool API and a scripted ReAct agent."""

import asyncio

import pandas as pd
import pytest
from langchain.agents import AgentExecutor, create_react_agent
from langchain_core.callbacks import BaseCallbackHandler
from langchain_core.language_models.fake import FakeListLLM
from langchain_core.prompts import PromptTemplate

import veltrane.horizon as horizon

SINGLE_QUOTED = "{'data_input': {'date': ['2023-01-01', '2023-01-02', '2023-01-04'], 'values': [10, 12, 16]}, 'period': 3}"
EXPECTED = pd.DataFrame({"dates": ["2023-01-05", "2023-01-07", "2023-01-08"], "Forecasted_values": [18.0, 22.0, 24.0]})
MISSING_PERIOD = "{'data_input': {'date': ['2023-01-01', '2023-01-02'], 'values': [1, 2]}}"

# The smallest prompt create_react_agent accepts: it needs these four variables.
PROMPT = PromptTemplate.from_template(
    "Answer with the tools below.\n{tools}\nTool names: {tool_names}\nQuestion: {input}\n{agent_scratchpad}"
)


class PromptLog(BaseCallbackHandler):
    """Keeps every prompt LangChain hands to the model."""

    def __init__(self):
        self.prompts = []

    def on_llm_start(self, serialized, prompts, **kwargs):
        self.prompts.extend(prompts)


@pytest.fixture
def tool():
    return horizon.ForecastTool()


def assert_expected(result):
    assert type(result) is pd.DataFrame
    pd.testing.assert_frame_equal(result, EXPECTED, check_exact=False, atol=1e-6)


def test_langchain_reads_the_single_input_parameter(tool):
    assert tool.name == "forecast"
    assert list(tool.args) == ["input"]
    assert tool.args["input"]["type"] == "string"
    assert tool.is_single_input


@pytest.mark.parametrize(
    "call",
    [
        lambda tool, text: tool.run(text),
        lambda tool, text: tool.invoke(text),
        lambda tool, text: tool.invoke({"input": text}),
        lambda tool, text: tool.run({"input": text}),
    ],
    ids=["run", "invoke", "invoke-dict", "run-dict"],
)
def test_langchain_calls_reach_run(tool, capfd, call):
    assert_expected(call(tool, SINGLE_QUOTED))
    record = call(tool, MISSING_PERIOD)
    assert record == {"error": "'period'"}
    assert capfd.readouterr().err.endswith("KeyError: 'period'\n")


@pytest.mark.parametrize(
    "call",
    [lambda tool: tool.ainvoke(SINGLE_QUOTED), lambda tool: tool.arun(SINGLE_QUOTED)],
    ids=["ainvoke", "arun"],
)
def test_langchain_async_calls_end_in_not_implemented(tool, call):
    with pytest.raises(NotImplementedError) as raised:
        asyncio.run(call(tool))
    assert raised.value.args == ("ForecastTool does not support async",)


def run_agent(tool, responses):
    log = PromptLog()
    agent = create_react_agent(FakeListLLM(responses=responses), [tool], PROMPT)
    executor = AgentExecutor(agent=agent, tools=[tool], return_intermediate_steps=True)
    result = executor.invoke({"input": "Forecast the next three periods."}, config={"callbacks": [log]})
    return result, log.prompts


def test_react_agent_gets_the_forecast_table_as_observation(tool):
    result, prompts = run_agent(
        tool,
        [
            f"Thought: I need a forecast.\nAction: forecast\nAction Input: {SINGLE_QUOTED}",
            "Thought: I now know the final answer.\nFinal Answer: the series keeps rising by 2 a day",
        ],
    )
    assert result["output"] == "the series keeps rising by 2 a day"
    [(action, observation)] = result["intermediate_steps"]
    assert action.tool == "forecast"
    assert action.tool_input == SINGLE_QUOTED
    assert_expected(observation)
    # The table went back to the model in the second prompt.
    assert len(prompts) == 2
    assert f"Observation: {observation}" in prompts[1]


def test_react_agent_gets_the_error_record_as_observation(tool, capfd):
    bad = "{'data_input': {'date': ['2023-01-01', 'someday'], 'values': [1, 2]}, 'period': 1}"
    result, prompts = run_agent(
        tool,
        [
            f"Thought: try it.\nAction: forecast\nAction Input: {bad}",
            f"Thought: fix the date.\nAction: forecast\nAction Input: {SINGLE_QUOTED}",
            "Thought: done.\nFinal Answer: fixed",
        ],
    )
    assert result["output"] == "fixed"
    (_, first), (_, second) = result["intermediate_steps"]
    assert type(first) is dict and list(first) == ["error"] and "someday" in first["error"]
    assert_expected(second)
    assert f"Observation: {first}" in prompts[1]
    assert capfd.readouterr().err.endswith(f"ParserError: {first['error']}\n")
