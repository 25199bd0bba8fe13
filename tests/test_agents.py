"""ForecastTool driven by LangChain and LangGraph: the tool API, scripted ReAct and tool-calling agents, LangGraph's prebuilt agent."""

import asyncio
import json

import langgraph.prebuilt
import pandas as pd
import pytest
from langchain_core.callbacks import BaseCallbackHandler
from langchain_core.language_models.fake import FakeListLLM
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.prompts import ChatPromptTemplate, PromptTemplate

import veltrane.horizon as horizon
from conftest import LINE
from scripted_chat import ScriptedChatModel, call_forecast

# The agent API of each line: AgentExecutor left langchain.agents in 1.x, create_agent came.
if LINE == "0.2":
    from langchain.agents import AgentExecutor, create_react_agent, create_tool_calling_agent
else:
    from langchain.agents import create_agent
    from langchain.agents.middleware import ToolErrorMiddleware
    from langgraph.prebuilt import ToolNode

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


# The tool written as a Python class the way each line's BaseTool takes it:
# langchain-core's own handling of such a tool is what ours must match.
TWIN_SOURCE = """
from typing import Dict
from langchain_core.tools import BaseTool
import veltrane.horizon as horizon


class ForecastTool(BaseTool):
    \"\"\"Tool for time series forecasting.\"\"\"
    name{annotation} = "forecast"
    description{annotation} = "\\n    Use this tool for time series forecasting\\n    "

    def _run(self, input: "str") -> "Dict":
        \"\"\"Time series forecasting.\"\"\"
        return vars(horizon.ForecastTool)["_run"](self, input)

    async def _arun(self, data: "str") -> "str":
        raise NotImplementedError("ForecastTool does not support async")
"""


@pytest.fixture(scope="module")
def twin_tool():
    namespace = {"__name__": "twin"}
    exec(TWIN_SOURCE.format(annotation=": str" if LINE == "1" else ""), namespace)
    return namespace["ForecastTool"]()


def schema_of(model):
    return model.model_json_schema() if hasattr(model, "model_json_schema") else model.schema()


def test_the_tool_describes_itself_as_a_python_tool_of_the_same_shape(tool, twin_tool):
    from langchain_core.utils.function_calling import convert_to_openai_tool

    assert tool.args == twin_tool.args
    assert schema_of(tool.tool_call_schema) == schema_of(twin_tool.tool_call_schema)
    assert schema_of(tool.get_input_schema()) == schema_of(twin_tool.get_input_schema())
    assert convert_to_openai_tool(tool) == convert_to_openai_tool(twin_tool)
    assert tool.is_single_input is twin_tool.is_single_input is True


@pytest.mark.parametrize("call", [
    lambda tool, text: tool.run(text),
    lambda tool, text: tool.invoke(text),
    lambda tool, text: tool.invoke({"input": text}),
    lambda tool, text: tool.invoke({"name": "forecast", "args": {"input": text}, "id": "call-1", "type": "tool_call"}),
], ids=["run", "invoke", "invoke-dict", "invoke-tool-call"])
def test_calls_give_what_they_give_for_a_python_tool_of_the_same_shape(tool, twin_tool, call, capfd):
    for text in (SINGLE_QUOTED, MISSING_PERIOD):
        ours, theirs = call(tool, text), call(twin_tool, text)
        assert type(ours) is type(theirs)
        if isinstance(ours, pd.DataFrame):
            pd.testing.assert_frame_equal(ours, theirs, check_exact=True)
        elif isinstance(ours, ToolMessage):
            assert (ours.content, ours.status, ours.tool_call_id, ours.name) == (
                theirs.content, theirs.status, theirs.tool_call_id, theirs.name)
        else:
            assert ours == theirs
    capfd.readouterr()


@pytest.mark.parametrize("call", [
    lambda tool: tool.ainvoke(SINGLE_QUOTED),
    lambda tool: tool.ainvoke({"input": SINGLE_QUOTED}),
], ids=["ainvoke", "ainvoke-dict"])
def test_async_calls_end_as_for_a_python_tool_of_the_same_shape(tool, twin_tool, call):
    outcomes = []
    for subject in (tool, twin_tool):
        with pytest.raises(Exception) as raised:
            asyncio.run(call(subject))
        outcomes.append((type(raised.value), str(raised.value)))
    assert outcomes[0] == outcomes[1]


def run_agent(tool, responses):
    log = PromptLog()
    agent = create_react_agent(FakeListLLM(responses=responses), [tool], PROMPT)
    executor = AgentExecutor(agent=agent, tools=[tool], return_intermediate_steps=True)
    result = executor.invoke({"input": "Forecast the next three periods."}, config={"callbacks": [log]})
    return result, log.prompts


@pytest.mark.line("0.2")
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


@pytest.mark.line("0.2")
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


# LangGraph's prebuilt agent: the model calls "forecast" through a tool call
# whose arguments are the tool's one string field, {"input": text}.


def run_graph(tool, script, use_async=False):
    model = ScriptedChatModel(script=script)
    graph = langgraph.prebuilt.create_react_agent(model, [tool])
    question = {"messages": [("user", "Forecast the next three periods.")]}
    state = asyncio.run(graph.ainvoke(question)) if use_async else graph.invoke(question)
    return state["messages"], model.calls


@pytest.mark.line("0.2")
def test_graph_agent_gets_the_forecast_table_as_tool_message(tool):
    messages, calls = run_graph(tool, [call_forecast(SINGLE_QUOTED), AIMessage(content="rising by 2 a day")])
    human, asked, answer, final = messages
    assert asked.tool_calls[0]["args"] == {"input": SINGLE_QUOTED}
    assert type(answer) is ToolMessage
    assert (answer.name, answer.tool_call_id, answer.status) == ("forecast", "call-1", "success")
    assert answer.content == str(horizon.ForecastTool().run(SINGLE_QUOTED))
    assert answer.content.split() == ["dates", "Forecasted_values", "0", "2023-01-05", "18.0",
                                      "1", "2023-01-07", "22.0", "2", "2023-01-08", "24.0"]
    assert final.content == "rising by 2 a day"
    # What the model read: the tool's schema of one string, then the table.
    (first_messages, tools), (second_messages, _) = calls
    [schema] = tools
    assert schema["function"]["name"] == "forecast"
    assert schema["function"]["parameters"]["properties"] == {"input": {"type": "string"}}
    assert second_messages[-1] == answer


@pytest.mark.line("0.2")
def test_graph_agent_gets_the_error_record_and_can_retry(tool, capfd):
    def retry_after_error(messages):
        assert json.loads(messages[-1].content) == {"error": "'period'"}
        return call_forecast(SINGLE_QUOTED, "call-2")

    messages, _ = run_graph(tool, [call_forecast(MISSING_PERIOD), retry_after_error, AIMessage(content="fixed")])
    _, _, error, _, table, final = messages
    # The error record is a result, not a failure of the tool call.
    assert (error.tool_call_id, error.status) == ("call-1", "success")
    assert error.content == '{"error": "\'period\'"}'
    assert table.content.split()[:2] == ["dates", "Forecasted_values"]
    assert final.content == "fixed"
    assert capfd.readouterr().err.endswith("KeyError: 'period'\n")


@pytest.mark.line("0.2")
def test_graph_agent_run_with_ainvoke_gets_an_error_tool_message(tool, capfd):
    def after_error(messages):
        return AIMessage(content="the tool refused: " + messages[-1].content)

    messages, _ = run_graph(tool, [call_forecast(SINGLE_QUOTED), after_error], use_async=True)
    _, _, error, final = messages
    # The async run calls the tool's _arun with the keyword input, which it refuses; the graph goes on.
    assert (error.tool_call_id, error.status) == ("call-1", "error")
    assert error.content.startswith("Error: TypeError(")
    assert "unexpected keyword argument 'input'" in error.content
    assert final.content.startswith("the tool refused: Error: TypeError(")
    assert capfd.readouterr().err == ""


# LangChain's tool-calling agent: the same tool call, through AgentExecutor.

TOOL_CALLING_PROMPT = ChatPromptTemplate.from_messages(
    [("system", "Use the tools."), ("human", "{input}"), ("placeholder", "{agent_scratchpad}")]
)


def run_tool_calling_agent(tool, script, use_async=False):
    model = ScriptedChatModel(script=script)
    executor = AgentExecutor(agent=create_tool_calling_agent(model, [tool], TOOL_CALLING_PROMPT), tools=[tool])
    question = {"input": "Forecast the next three periods."}
    result = asyncio.run(executor.ainvoke(question)) if use_async else executor.invoke(question)
    return result, model.calls


@pytest.mark.line("0.2")
def test_tool_calling_agent_reads_the_table_and_the_error_record_as_tool_messages(tool, capfd):
    result, calls = run_tool_calling_agent(
        tool, [call_forecast(MISSING_PERIOD), call_forecast(SINGLE_QUOTED, "call-2"), AIMessage(content="fixed")]
    )
    assert result["output"] == "fixed"
    error, table = (messages[-1] for messages, _ in calls[1:])
    assert type(error) is ToolMessage and error.content == '{"error": "\'period\'"}'
    assert type(table) is ToolMessage and table.content == str(horizon.ForecastTool().run(SINGLE_QUOTED))
    assert capfd.readouterr().err.endswith("KeyError: 'period'\n")


GUESSED = AIMessage(content="", tool_calls=[{
    "name": "forecast", "id": "call-1",
    "args": {"data_input": {"date": ["2023-01-01", "2023-01-02"], "values": [1, 2]}, "period": 1},
}])


@pytest.mark.line("0.2")
@pytest.mark.parametrize("script, use_async, keyword", [
    ([GUESSED], False, "data_input"),
    ([call_forecast(SINGLE_QUOTED)], True, "input"),
], ids=["guessed arguments", "ainvoke"])
def test_tool_calling_agent_run_ends_in_type_error(tool, script, use_async, keyword):
    # Unlike LangGraph's agent, AgentExecutor does not turn a failed tool call into a message.
    with pytest.raises(TypeError, match=f"unexpected keyword argument '{keyword}'"):
        run_tool_calling_agent(tool, script, use_async)


@pytest.mark.line("0.2")
def test_graph_agent_gets_guessed_arguments_as_an_error_tool_message(tool):
    messages, _ = run_graph(tool, [GUESSED, AIMessage(content="gave up")])
    error = messages[2]
    assert (error.tool_call_id, error.status) == ("call-1", "error")
    assert "unexpected keyword argument 'data_input'" in error.content
    assert messages[-1].content == "gave up"


# --- the agents of the 1.x line: langchain's create_agent and LangGraph's create_react_agent ---

# LangGraph 1.x deprecates its prebuilt agent in favour of langchain's create_agent.
prebuilt_deprecation = pytest.mark.filterwarnings("ignore:create_react_agent has been moved")


def tool_error_message(error, request):
    """The README's handler: a failed tool call goes back to the model as an error tool message."""
    if isinstance(error, TypeError):
        return f"Error: {error!r}\n Please fix your mistakes."
    return None


AGENTS_1 = {
    "create_agent": lambda model, tool: create_agent(model, [tool]),
    "create_react_agent": lambda model, tool: langgraph.prebuilt.create_react_agent(model, [tool]),
}
# The same agents with the line's standard handling of a failing tool call.
HANDLING_AGENTS_1 = {
    "create_agent": lambda model, tool: create_agent(
        model, [tool], middleware=[ToolErrorMiddleware(tool_error_message)]),
    "create_react_agent": lambda model, tool: langgraph.prebuilt.create_react_agent(
        model, ToolNode([tool], handle_tool_errors=True)),
}


def run_agent_1(make, tool, script, use_async=False):
    model = ScriptedChatModel(script=script)
    graph = make(model, tool)
    question = {"messages": [("user", "Forecast the next three periods.")]}
    state = asyncio.run(graph.ainvoke(question)) if use_async else graph.invoke(question)
    return state["messages"], model.calls


@pytest.mark.line("1")
@prebuilt_deprecation
@pytest.mark.parametrize("agents", [AGENTS_1, HANDLING_AGENTS_1], ids=["plain", "handling errors"])
@pytest.mark.parametrize("agent", AGENTS_1)
def test_agent_1_gets_the_forecast_table_and_the_error_record(tool, capfd, agents, agent):
    def retry_after_error(messages):
        assert json.loads(messages[-1].content) == {"error": "'period'"}
        return call_forecast(SINGLE_QUOTED, "call-2")

    messages, calls = run_agent_1(agents[agent], tool, [
        call_forecast(MISSING_PERIOD), retry_after_error, AIMessage(content="rising by 2 a day")])
    _, asked, error, _, table, final = messages
    assert asked.tool_calls[0]["args"] == {"input": MISSING_PERIOD}
    # The error record is a result, not a failure of the tool call.
    assert type(error) is ToolMessage
    assert (error.name, error.tool_call_id, error.status, error.content) == (
        "forecast", "call-1", "success", '{"error": "\'period\'"}')
    assert type(table) is ToolMessage and (table.tool_call_id, table.status) == ("call-2", "success")
    assert table.content == str(horizon.ForecastTool().run(SINGLE_QUOTED))
    assert table.content.split() == ["dates", "Forecasted_values", "0", "2023-01-05", "18.0",
                                     "1", "2023-01-07", "22.0", "2", "2023-01-08", "24.0"]
    assert final.content == "rising by 2 a day"
    # What the model read: the tool's schema of one string, then the messages.
    [schema] = calls[0][1]
    assert schema["function"]["name"] == "forecast"
    assert schema["function"]["parameters"]["properties"] == {"input": {"type": "string"}}
    assert calls[-1][0][-1] == table
    assert capfd.readouterr().err.endswith("KeyError: 'period'\n")


@pytest.mark.line("1")
@prebuilt_deprecation
@pytest.mark.parametrize("agent", AGENTS_1)
def test_agent_1_without_error_handling_raises_for_guessed_arguments(tool, agent):
    # The default of the 1.x tool node hands back argument validation errors only.
    with pytest.raises(TypeError, match=r"^ForecastTool\._run\(\) got an unexpected keyword argument 'data_input'"):
        run_agent_1(AGENTS_1[agent], tool, [GUESSED, AIMessage(content="unreached")])


@pytest.mark.line("1")
@prebuilt_deprecation
@pytest.mark.parametrize("use_async, keyword", [(False, "data_input"), (True, "input")], ids=["invoke", "ainvoke"])
@pytest.mark.parametrize("agent", HANDLING_AGENTS_1)
def test_agent_1_handling_errors_gets_a_failed_call_as_an_error_tool_message(tool, capfd, agent, use_async, keyword):
    script = [GUESSED if keyword == "data_input" else call_forecast(SINGLE_QUOTED),
              lambda messages: AIMessage(content="the tool refused: " + messages[-1].content)]
    messages, calls = run_agent_1(HANDLING_AGENTS_1[agent], tool, script, use_async)
    _, _, error, final = messages
    assert type(error) is ToolMessage
    assert (error.name, error.tool_call_id, error.status) == ("forecast", "call-1", "error")
    assert error.content.startswith("Error: TypeError(")
    assert f"unexpected keyword argument '{keyword}'" in error.content
    assert final.content == "the tool refused: " + error.content
    assert calls[-1][0][-1] == error
    assert capfd.readouterr().err == ""
